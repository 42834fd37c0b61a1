#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace vantrel::logger {

namespace {

// The log file and its rotation. Changed only under Out::write_mu.
struct LogFile {
  std::string path;
  int fd = -1;
  std::int64_t max_bytes = 0;  // 0: never rotated
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The process sink. Built once by Init and never changed afterwards (tests aside).
struct Sink {
  Level level = Level::kInfo;
  bool json = false;
  bool to_stderr = false;
  std::unique_ptr<LogFile> file;
};

// Above every level: nothing is written.
constexpr int kOff = 4;
// Entries wait in a buffer for at most this long before they are written, so
// an entry costs no system call of its own; a fuller buffer or an entry at
// warn or above is written at once.
constexpr auto kFlushEvery = std::chrono::milliseconds(100);
constexpr std::size_t kFlushAt = 64 * 1024;

std::mutex g_init_mu;      // guards g_sink's construction and the run-once flag
bool g_initialized = false;
std::atomic<std::shared_ptr<const Sink>> g_sink;
// The level an entry needs to be written; info before Init, as the runtime default does.
std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};

// Entries on their way to the writers. Never destroyed, so that the flusher
// thread and the exit handler can use it until the very end of the process.
struct Out {
  // Guards buf, sink and the flusher's start. Held only to append or swap:
  // whole lines go in at once, so lines from different threads never interleave.
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  std::shared_ptr<const Sink> sink;  // the writers of what buf holds
  bool flusher = false;
  // Serialises flushes, so buffers reach the writers in the order they filled.
  std::mutex write_mu;
};
Out& O() {
  static Out* out = new Out;
  return *out;
}

std::atomic<TestWriter> g_test_writer{nullptr};
std::atomic<void*> g_test_ctx{nullptr};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // logging never fails towards its caller
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteStderr(std::string_view line) {
  if (TestWriter w = g_test_writer.load()) {
    w(line, g_test_ctx.load());
    return;
  }
  WriteAll(STDERR_FILENO, line);
}

// Text values are quoted when empty or when they hold a space, a quote, an
// equals sign, a control or other non-printable character, or invalid UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
    } else {
      // Defer to the quoting routine's own idea of what prints as itself.
      return GoQuote(s) != "\"" + std::string(s) + "\"";
    }
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) out += GoQuote(s);
  else out += s;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += DumpJSON(Json(std::string(s)), -1, /*escape_html=*/false);
}

void AppendAttrText(std::string& out, const Attr& a) {
  out += ' ';
  AppendText(out, a.key);
  out += '=';
  AppendText(out, a.value);
}

void AppendAttrJSON(std::string& out, const Attr& a) {
  out += ',';
  AppendJSONString(out, a.key);
  out += ':';
  if (a.is_string) AppendJSONString(out, a.value);
  else out += a.value;
}

std::string FormatLine(const Sink& sink, Level level, std::string_view msg,
                       const std::vector<Attr>& attrs) {
  std::string line;
  line.reserve(96 + msg.size() + attrs.size() * 24);
  const std::string time = FormatLogTime(Clock::now());
  if (sink.json) {
    line += "{\"time\":";
    AppendJSONString(line, time);
    line += ",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    AppendJSONString(line, msg);
    for (const Attr& a : attrs) AppendAttrJSON(line, a);
    line += "}\n";
  } else {
    line += "time=";
    AppendText(line, time);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    AppendText(line, msg);
    for (const Attr& a : attrs) AppendAttrText(line, a);
    line += '\n';
  }
  return line;
}

// Before Init entries go to standard error in the runtime's default form:
// "2026/08/01 14:58:09 INFO message key=value".
std::string FormatDefaultLine(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  std::time_t tt = std::chrono::system_clock::to_time_t(Clock::now());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = buf;
  line += ' ';
  line += LevelName(level);
  line += ' ';
  line += msg;
  for (const Attr& a : attrs) AppendAttrText(line, a);
  line += '\n';
  return line;
}

// A log file past its size is renamed to <name>.1 (replacing the one there)
// and a new one begun. The size is asked from the file itself, so lines that
// another process appended count too.
void RotateIfFull(LogFile& f, std::size_t incoming) {
  if (f.fd < 0 || f.max_bytes <= 0) return;
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || st.st_size == 0 ||
      st.st_size + static_cast<std::int64_t>(incoming) <= f.max_bytes)
    return;
  ::close(f.fd);
  (void)::rename(f.path.c_str(), (f.path + ".1").c_str());
  f.fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Writes what the buffer holds: one write per writer for any number of entries.
void FlushOut() {
  Out& o = O();
  std::lock_guard write_lock(o.write_mu);
  std::string data;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(o.mu);
    if (o.buf.empty()) return;
    data.swap(o.buf);
    sink = o.sink;
  }
  if (!sink) return;
  // Entries for standard error went to the test writer as they were made.
  if (sink->to_stderr && !g_test_writer.load()) WriteAll(STDERR_FILENO, data);
  if (sink->file) {
    RotateIfFull(*sink->file, data.size());
    if (sink->file->fd >= 0) WriteAll(sink->file->fd, data);
  }
}

void FlusherLoop() {
  Out& o = O();
  for (;;) {
    {
      std::unique_lock lock(o.mu);
      o.cv.wait(lock, [&] { return !o.buf.empty(); });
    }
    std::this_thread::sleep_for(kFlushEvery);
    FlushOut();
  }
}

// Hands one entry to the process sink (or the default one before Init).
// `attrs` excludes the sink's own module attribute, which is added here.
void Emit(Level level, std::string_view msg, std::vector<Attr> attrs) {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const Sink> sink = g_sink.load();
  Out& o = O();
  if (!sink) {
    std::string line = FormatDefaultLine(level, msg, attrs);
    std::lock_guard lock(o.mu);
    WriteStderr(line);
    return;
  }
  if (level < sink->level) return;
  attrs.insert(attrs.begin(), Attr{"module", "app", true});
  std::string line = FormatLine(*sink, level, msg, attrs);
  {
    std::lock_guard lock(o.mu);
    TestWriter tw = g_test_writer.load();
    // Tests that watch standard error see each entry as it is made.
    if (sink->to_stderr && tw) tw(line, g_test_ctx.load());
    if ((!sink->to_stderr || tw) && !sink->file) return;
    o.sink = sink;
    const bool was_empty = o.buf.empty();
    o.buf += line;
    if (level < Level::kWarn && o.buf.size() < kFlushAt) {
      if (!o.flusher) {
        o.flusher = true;
        std::thread(FlusherLoop).detach();
      } else if (was_empty) {
        o.cv.notify_one();
      }
      return;
    }
  }
  FlushOut();
}

std::shared_ptr<const Sink> NewSink(const Settings& s) {
  auto sink = std::make_shared<Sink>();
  sink->level = parseLevel(s.level);
  sink->json = s.format == "json";
  sink->to_stderr = s.console;
  if (!s.dir.empty() && MkdirAll(s.dir, 0755)) {
    auto file = std::make_unique<LogFile>();
    file->path = JoinPath(s.dir, "vantrel.log");
    file->fd = ::open(file->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    file->max_bytes = static_cast<std::int64_t>(s.max_size_mb) * 1024 * 1024;
    if (file->fd >= 0) sink->file = std::move(file);
  }
  return sink;
}

}  // namespace

Level parseLevel(std::string_view s) {
  if (s == "debug") return Level::kDebug;
  if (s == "warn") return Level::kWarn;
  if (s == "error") return Level::kError;
  return Level::kInfo;
}

void Init(const Settings& settings) {
  std::lock_guard lock(g_init_mu);
  if (g_initialized) return;
  g_initialized = true;
  auto sink = NewSink(settings);
  const bool nowhere = !sink->to_stderr && !sink->file;
  g_sink.store(sink);
  g_min_level.store(nowhere ? kOff : static_cast<int>(sink->level));
  static const bool at_exit = [] { return std::atexit(FlushOut) == 0; }();
  (void)at_exit;
}

void Flush() { FlushOut(); }

bool Enabled(Level level) {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

namespace detail {
Attr MakeAttr(std::string key, std::string_view v) {
  return Attr{std::move(key), std::string(v), true};
}
Attr MakeAttr(std::string key, const std::string& v) { return Attr{std::move(key), v, true}; }
Attr MakeAttr(std::string key, const char* v) {
  return Attr{std::move(key), v ? std::string(v) : std::string(), true};
}
Attr MakeAttr(std::string key, bool v) { return Attr{std::move(key), v ? "true" : "false", false}; }
Attr MakeAttr(std::string key, std::int64_t v) {
  return Attr{std::move(key), std::to_string(v), false};
}
Attr MakeAttr(std::string key, std::uint64_t v) {
  return Attr{std::move(key), std::to_string(v), false};
}
Attr MakeAttr(std::string key, double v) {
  return Attr{std::move(key), fmt::format("{}", v), false};
}
}  // namespace detail

void Logger::Write(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  attrs.insert(attrs.begin(), Attr{"module", module_, true});
  Emit(level, msg, std::move(attrs));
}

void Logger::WriteFormatted(Level level, std::string msg, const std::source_location& loc) const {
  std::vector<Attr> attrs;
  attrs.reserve(3);
  attrs.push_back(Attr{"module", module_, true});
  attrs.push_back(Attr{"caller", fmt::format("{}:{}", shortPath(loc.file_name()), loc.line()),
                       true});
  attrs.push_back(Attr{"module", module_, true});
  Emit(level, msg, std::move(attrs));
}

void DefaultInfo(std::string_view msg) { Emit(Level::kInfo, msg, {}); }

void DefaultLog(Level level, std::string_view msg, std::vector<Attr> attrs) {
  Emit(level, msg, std::move(attrs));
}

std::string shortPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  std::string_view file = path.substr(slash + 1);
  std::string_view dir = path.substr(0, slash);
  auto prev = dir.rfind('/');
  std::string_view last = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
  if (last.empty()) return "/" + std::string(file);
  return std::string(last) + "/" + std::string(file);
}

void SetStderrWriterForTest(TestWriter writer, void* ctx) {
  FlushOut();  // buffered lines go where they were meant to
  Out& o = O();
  std::lock_guard write_lock(o.write_mu);
  std::lock_guard lock(o.mu);
  g_test_ctx.store(ctx);
  g_test_writer.store(writer);
}

void ResetForTest() {
  std::lock_guard lock(g_init_mu);
  g_sink.store(nullptr);
  FlushOut();
  {
    Out& o = O();
    std::lock_guard write_lock(o.write_mu);
    std::lock_guard out_lock(o.mu);
    o.sink = nullptr;  // closes the old file
  }
  g_initialized = false;
  g_min_level.store(static_cast<int>(Level::kInfo));
}

}  // namespace vantrel::logger
