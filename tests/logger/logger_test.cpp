/*
 * Tests the process-wide logger through its test hooks: ResetForTest clears global state,
 * SetStderrWriterForTest captures console lines into a vector, and each fixture run gets a fresh
 * temporary directory for log files. Init is called once per scenario with Settings built by With,
 * then Logger objects emit entries whose text, JSON, quoting, field order, level filtering,
 * buffering, rotation and thread safety are checked. Scenarios that need a second configuration
 * call ResetForTest first, because a second Init is ignored. LogFile calls Flush before reading,
 * since entries below warn are buffered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "logger/logger.h"

namespace {
// Counts how often it is formatted, to prove disabled levels never format.
struct Counted {
  // Counter shared with the test; the formatter below increments it each time a value is
  // formatted.
  int* count;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // Increments first and then prints the new count, so the first formatting of a Counted prints 1,
  // which is why the warn entry below reads "captured id=1".
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

namespace vantrel::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class LoggerTest : public ::testing::Test {
 protected:
  // Global logger state left by an earlier test is cleared before the writer is installed. The
  // writer gets the fixture through the context pointer and appends under mu_, so lines logged
  // from other threads are collected without races.
  void SetUp() override {
    ResetForTest();
    SetStderrWriterForTest(
        [](std::string_view line, void* ctx) {
          auto* self = static_cast<LoggerTest*>(ctx);
          std::lock_guard lock(self->mu_);
          self->stderr_.emplace_back(line);
        },
        this);
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the created directory's
    // name.
    char tmpl[] = "/tmp/vantrel-logger-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The writer is unhooked before the reset so that nothing can call back into this fixture after
  // it is destroyed; the directory is removed last.
  void TearDown() override {
    SetStderrWriterForTest(nullptr, nullptr);
    ResetForTest();
    fs::remove_all(dir_);
  }
  // Returns a copy taken under the lock, so callers can index and iterate it while logging may
  // still append.
  std::vector<std::string> Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  // Flushes first because buffered entries would otherwise be missing. A failed read yields
  // "<missing>", so comparisons fail with a readable value instead of dereferencing an empty
  // result.
  std::string LogFile(const char* name = "vantrel.log") const {
    Flush();
    auto r = ReadFile(dir_ + "/logs/" + name);
    return r ? *r : std::string("<missing>");
  }
  // An empty dir means no file output; with file set, logs go to dir_/logs, which does not have to
  // exist before Init.
  Settings With(std::string level, std::string format, bool console, bool file) {
    Settings s;
    s.level = std::move(level);
    s.format = std::move(format);
    s.console = console;
    s.dir = file ? dir_ + "/logs" : "";
    return s;
  }

  std::mutex mu_;
  std::vector<std::string> stderr_;
  std::string dir_;
};

// Only the four exact lower-case names select a level; anything else, including "INFO", "Debug"
// and "warning", falls back to kInfo.
TEST(ParseLevel, OnlyExactLowerCaseNamesChangeTheLevel) {
  struct Case {
    const char* in;
    Level want;
  };
  const Case cases[] = {{"debug", Level::kDebug}, {"warn", Level::kWarn},
                        {"error", Level::kError}, {"info", Level::kInfo},
                        {"INFO", Level::kInfo},   {"Debug", Level::kInfo},
                        {"WARN", Level::kInfo},   {"", Level::kInfo},
                        {"warning", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.in), c.want) << c.in;
}

// Keeps the last directory and the file name. For "/server.cpp" the part before the slash is
// empty, so the leading slash is kept.
TEST(ShortPath, KeepsLastDirectoryAndFile) {
  EXPECT_EQ(shortPath("/src/internal/proxy/server.cpp"), "proxy/server.cpp");
  EXPECT_EQ(shortPath("proxy/server.cpp"), "proxy/server.cpp");
  EXPECT_EQ(shortPath("server.cpp"), "server.cpp");
  EXPECT_EQ(shortPath("/server.cpp"), "/server.cpp");
}

TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    const char* level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"INFO", {"INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  // Each case starts from a reset logger and an empty capture, because Init only takes effect once
  // per reset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ResetForTest();
    stderr_.clear();
    Init(With(c.level, "text", true, false));
    Logger log("main");
    log.Debug("m");
    log.Infof("m {}", 1);
    log.Warn("m");
    log.Errorf("m");
    std::vector<std::string> got;
    for (const auto& line : Stderr()) {
      std::smatch m;
      // Pulls the level token out of each text line; a line without " level=X " fails the case
      // immediately.
      ASSERT_TRUE(std::regex_search(line, m, std::regex(" level=(\\w+) "))) << line;
      got.push_back(m[1]);
    }
    EXPECT_EQ(got, c.want);
    // Only the "debug" case expects all four levels, and only then may Enabled report debug as on.
    EXPECT_EQ(Enabled(Level::kDebug), c.want.size() == 4);
  }
}

// Under warn, Debugf and Infof must return before formatting their arguments, so the count stays
// 0; Warnf formats exactly once.
TEST_F(LoggerTest, FormattedMessageIsNotBuiltWhenLevelIsOff) {
  Init(With("warn", "text", true, false));
  int count = 0;
  Logger log("proxy.handler");
  log.Debugf("captured id={}", Counted{&count});
  log.Infof("captured id={}", Counted{&count});
  EXPECT_EQ(count, 0);
  log.Warnf("captured id={}", Counted{&count});
  EXPECT_EQ(count, 1);
  ASSERT_EQ(Stderr().size(), 1u);
  EXPECT_THAT(Stderr()[0], HasSubstr("msg=\"captured id=1\""));
}

// Where entries go, by console flag and directory.
TEST_F(LoggerTest, Writers) {
  // Console and file: the same line in both.
  Init(With("debug", "text", true, true));
  // With both console and file on, the file must hold byte-for-byte the same line that went to
  // standard error.
  Logger("main").Info("both");
  ASSERT_EQ(Stderr().size(), 1u);
  EXPECT_EQ(LogFile(), Stderr()[0]);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/logs/vantrel.log").c_str(), &st), 0);
  // The log file is created with permission bits 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // File only, appended to what is there.
  ResetForTest();
  stderr_.clear();
  Init(With("debug", "text", false, true));
  Logger("main").Info("file only");
  EXPECT_TRUE(Stderr().empty());
  EXPECT_THAT(LogFile(), MatchesRegex("[^\n]*msg=both[^\n]*\n[^\n]*msg=\"file only\"[^\n]*\n"));

  // Nowhere: nothing written, nothing enabled.
  ResetForTest();
  Init(With("debug", "text", false, false));
  Logger("main").Error("lost");
  // With neither console nor directory there is no output, and Enabled reports every level off,
  // error included.
  EXPECT_FALSE(Enabled(Level::kError));
  EXPECT_TRUE(Stderr().empty());

  // A directory that cannot be made leaves standard error alone, without a message.
  ResetForTest();
  // A regular file named blocker makes blocker/logs impossible to create. Logging then continues
  // on the console, and the failure adds no line of its own, so exactly one captured line is
  // expected.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/blocker", "x", 0644));
  Settings s = With("debug", "text", true, false);
  s.dir = dir_ + "/blocker/logs";
  Init(s);
  Logger("main").Info("console only");
  ASSERT_EQ(Stderr().size(), 1u);
  EXPECT_THAT(Stderr()[0], HasSubstr("msg=\"console only\""));
}

// The second Init is ignored: the level stays error, the format stays text and no logs directory
// is created.
TEST_F(LoggerTest, SecondInitChangesNothing) {
  Init(With("error", "text", true, false));
  Init(With("debug", "json", true, true));
  Logger("main").Info("hidden");
  Logger("main").Error("shown");
  ASSERT_EQ(Stderr().size(), 1u);
  // Plain (non-f) calls write module=app followed by the logger's own module and no caller field.
  EXPECT_THAT(Stderr()[0], MatchesRegex("time=.* level=ERROR msg=shown module=app module=main\n"));
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

TEST_F(LoggerTest, FormattedEntryFieldOrder) {
  Init(With("debug", "text", true, false));
  Logger log("proxy.server");
  // The caller field must name the line of the Infof call, which is the next line.
  const int line = __LINE__ + 1;
  log.Infof("captured tunnel id={} host={}", "abc", "example.com");
  ASSERT_EQ(Stderr().size(), 1u);
  // The first 31 characters are the timestamp: `time="` (6) plus a 23-character date and time with
  // milliseconds, the closing quote and a space. The f variants add caller, shortened to the last
  // directory and file, and repeat the module after it.
  EXPECT_EQ(Stderr()[0].substr(31),
            "level=INFO msg=\"captured tunnel id=abc host=example.com\" module=app "
            "module=proxy.server caller=logger/logger_test.cpp:" +
                std::to_string(line) + " module=proxy.server\n");
  EXPECT_THAT(Stderr()[0].substr(0, 31),
              MatchesRegex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\" "));
}

// A value is quoted when it is empty or contains a space, a quote, '=' or a control character; a
// lone backslash or non-ASCII bytes stay bare, numbers and bools are bare, and an Error prints its
// message.
TEST_F(LoggerTest, TextQuoting) {
  Init(With("debug", "text", true, false));
  Logger("api").Info("plain", "empty", "", "space", "a b", "quote", "a\"b", "eq", "a=b", "ctl",
                     "a\nb", "bs", "a\\b", "uni", "caf\xC3\xA9", "n", 42, "ok", true, "err",
                     Error{"dial tcp: refused"});
  ASSERT_EQ(Stderr().size(), 1u);
  const std::string l = Stderr()[0];
  EXPECT_THAT(l, HasSubstr(" msg=plain module=app module=api empty=\"\" space=\"a b\" "
                           "quote=\"a\\\"b\" eq=\"a=b\" ctl=\"a\\nb\" bs=a\\b uni=caf\xC3\xA9 "
                           "n=42 ok=true err=\"dial tcp: refused\"\n"));
}

// JSON output is chosen only by the exact name "json"; "JSON" falls back to text. Characters such
// as < and & appear unescaped, and both module keys are kept.
TEST_F(LoggerTest, JsonOnlyForExactFormatName) {
  Init(With("debug", "json", true, false));
  Logger log("cert");
  log.Info("signed <host>", "host", "a&b", "n", 3, "ok", false);
  log.Warnf("slow {}", 1);
  ASSERT_EQ(Stderr().size(), 2u);
  EXPECT_THAT(Stderr()[0],
              MatchesRegex("\\{\"time\":\"[0-9-]{10} [0-9:]{8}\\.[0-9]{3}\",\"level\":\"INFO\","
                           "\"msg\":\"signed <host>\",\"module\":\"app\",\"module\":\"cert\","
                           "\"host\":\"a&b\",\"n\":3,\"ok\":false\\}\n"));
  EXPECT_THAT(Stderr()[1],
              MatchesRegex(".*\"level\":\"WARN\",\"msg\":\"slow 1\",\"module\":\"app\","
                           "\"module\":\"cert\",\"caller\":\"logger/logger_test.cpp:[0-9]+\","
                           "\"module\":\"cert\"\\}\n"));
  // The test expects a line with duplicate module keys to parse.
  EXPECT_TRUE(ParseJSON(Stderr()[0]).has_value());

  ResetForTest();
  stderr_.clear();
  Init(With("debug", "JSON", true, false));
  Logger("cert").Info("x");
  ASSERT_EQ(Stderr().size(), 1u);
  EXPECT_THAT(Stderr()[0], MatchesRegex("time=.* level=INFO msg=x module=app module=cert\n"));
}

// Before Init, lines go to standard error in a short form: slash-separated date, time, level, the
// message unquoted, then fields; debug is dropped. DefaultInfo writes no module.
TEST_F(LoggerTest, BeforeInitTextToStderrAtInfo) {
  Logger log("main");
  log.Debug("hidden");
  log.Info("early", "k", "v");
  DefaultInfo("shutting down");
  ASSERT_EQ(Stderr().size(), 2u);
  EXPECT_THAT(Stderr()[0], MatchesRegex("[0-9/]{10} [0-9:]{8} INFO early module=main k=v\n"));
  EXPECT_THAT(Stderr()[1], MatchesRegex("[0-9/]{10} [0-9:]{8} INFO shutting down\n"));
}

// After Init, DefaultInfo writes module=app once, unlike Logger entries which add their own module
// after it.
TEST_F(LoggerTest, ProcessDefaultWritesModuleAppOnce) {
  Init(With("debug", "text", true, false));
  DefaultInfo("shutdown complete");
  ASSERT_EQ(Stderr().size(), 1u);
  EXPECT_THAT(Stderr()[0], MatchesRegex("time=.* level=INFO msg=\"shutdown complete\" module=app\n"));
}

// Entries below warn are buffered and still reach the file on their own
// within a short while; a warning or error is written before the call returns.
TEST_F(LoggerTest, BufferedEntriesArriveSoonWarningsAtOnce) {
  Init(With("debug", "text", false, true));
  const std::string path = dir_ + "/logs/vantrel.log";
  Logger("main").Debug("first");
  Logger("main").Warn("urgent");
  // Read without Flush: the warning must already be on disk, and the buffered debug entry before
  // it must be written first, in order.
  auto now = ReadFile(path);
  ASSERT_TRUE(now);
  EXPECT_THAT(*now, MatchesRegex("[^\n]*msg=first[^\n]*\n[^\n]*msg=urgent[^\n]*\n"));

  Logger("main").Info("later");
  // Polls every 10 ms for up to 5 s, relying only on the logger's own background flushing for the
  // info entry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = ReadFile(path).value_or("");
    if (text.find("msg=later") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(text, HasSubstr("msg=later"));
}

// Entry numbers of the lines of one log file, in order.
std::vector<int> EntryNumbers(const std::string& text) {
  std::vector<int> out;
  // Built once; the trailing space in the pattern matches the space before the pad field.
  static const std::regex kEntry(" i=([0-9]+) ");
  for (std::sregex_iterator it(text.begin(), text.end(), kEntry), end; it != end; ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// Past max_size_mb the file becomes vantrel.log.1 (one old file kept, an older
// one replaced) and a new vantrel.log begins; no entry is split or lost.
TEST_F(LoggerTest, RotatesPastMaxSize) {
  // A file an earlier run left over the limit is moved aside by the first write.
  ASSERT_TRUE(MkdirAll(dir_ + "/logs", 0755));
  // (1 << 20) + 1 = 1,048,577 bytes of 'o', one byte over the 1 MB limit set below, so the
  // leftover file is easy to recognise once it has been moved to .1.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/logs/vantrel.log", std::string((1 << 20) + 1, 'o'), 0644));
  Settings s = With("debug", "text", false, true);
  s.max_size_mb = 1;
  Init(s);
  Logger log("main");
  const std::string pad(1000, 'p');
  // Flushes after each batch so file sizes and contents are final before they are checked.
  auto write = [&](int from, int to) {
    for (int i = from; i < to; ++i) log.Info("entry", "i", i, "pad", pad);
    Flush();
  };
  const auto size = [&](const char* name) {
    return static_cast<std::int64_t>(fs::file_size(dir_ + "/logs/" + name));
  };

  write(0, 1);
  // A first byte of 'o' in .1 shows that the leftover file was moved aside before entry 0 was
  // written.
  EXPECT_EQ(LogFile("vantrel.log.1")[0], 'o');
  EXPECT_EQ(EntryNumbers(LogFile()), std::vector<int>{0});

  write(1, 1500);  // about 1.6 MB: one rotation
  // Reading .1 and then the current file must give 0..1499 exactly once each, in order, across the
  // rotation.
  std::vector<int> seen = EntryNumbers(LogFile("vantrel.log.1"));
  const std::vector<int> rest = EntryNumbers(LogFile());
  seen.insert(seen.end(), rest.begin(), rest.end());
  std::vector<int> want(1500);
  for (int i = 0; i < 1500; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  EXPECT_LE(size("vantrel.log.1"), 1 << 20);

  write(1500, 2500);  // another rotation replaces the old file
  EXPECT_FALSE(fs::exists(dir_ + "/logs/vantrel.log.2"));
  // .1 no longer starts at entry 0, so the older rotated file was replaced rather than kept as .2.
  EXPECT_GT(EntryNumbers(LogFile("vantrel.log.1")).front(), 0);
  EXPECT_EQ(EntryNumbers(LogFile()).back(), 2499);
  EXPECT_LE(size("vantrel.log.1"), 1 << 20);
  EXPECT_LE(size("vantrel.log"), 1 << 20);

  // 0 never rotates.
  ResetForTest();
  // Removed so that a .1 left by the earlier rotations cannot satisfy or spoil the check below.
  fs::remove_all(dir_ + "/logs");
  s.max_size_mb = 0;
  Init(s);
  // 1500 entries of about 1 KB exceed 1 MB, yet with max_size_mb 0 no .1 appears.
  write(0, 1500);
  EXPECT_FALSE(fs::exists(dir_ + "/logs/vantrel.log.1"));
  EXPECT_EQ(EntryNumbers(LogFile()).size(), 1500u);
}

// Long entries from many threads must land as whole lines in the file.
TEST_F(LoggerTest, ThreadsNeverInterleave) {
  Init(With("debug", "text", false, true));
  const std::string big(8000, 'x');
  std::vector<std::thread> threads;
  // Four threads each write 200 entries of about 8 KB through their own Logger.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger log("t" + std::to_string(t));
      for (int i = 0; i < 200; ++i) log.Info("entry", "i", i, "pad", big);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = LogFile();
  std::size_t lines = 0, start = 0;
  const std::regex head("time=\"[^\"]+\" level=INFO msg=entry module=app module=t[0-3] i=[0-9]+");
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // Every line, the last one included, must end with a newline.
    ASSERT_NE(nl, std::string::npos);
    const std::string line = text.substr(start, nl - start);
    auto pad = line.find(" pad=");
    ASSERT_NE(pad, std::string::npos) << "line " << lines;
    // The part before pad must be one whole entry head, and the pad after it must be the full 8000
    // characters, so any interleaving fails here.
    EXPECT_TRUE(std::regex_match(line.substr(0, pad), head)) << "line " << lines;
    EXPECT_EQ(line.substr(pad + 5), big) << "line " << lines;
    start = nl + 1;
    ++lines;
  }
  // 4 threads × 200 entries = 800 lines.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace vantrel::logger
