#pragma once
// Module loggers over one process-wide sink.
//
//   static const vantrel::logger::Logger kLog("proxy.server");
//   kLog.Info("proxy started", "port", 8888);            // structured: key, value, ...
//   kLog.Infof("CONNECT host={} mitm={}", host, mitm);   // formatted (fmt syntax)
//
// Formatted entries are only built when their level is enabled. Every entry
// made through a Logger carries `module` twice ("app", then its own name);
// formatted entries also carry `caller` (dir/file.cpp:line) and then `module`
// once more.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantrel::logger {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "warn", "error" -> that level; anything else (also "INFO", "Debug") -> info.
Level parseLevel(std::string_view s);

struct Settings {
  std::string level = "debug";
  std::string format = "text";  // "json" (exactly) writes JSON lines; anything else text
  std::string dir;              // log directory; empty = no file
  int max_size_mb = 50;         // vantrel.log past this is renamed vantrel.log.1; <= 0: never
  bool console = true;          // also write to standard error
};

// Builds the process sink on the first call; later calls do nothing.
// Entries below warn reach the writers within 100 ms (one write for all of
// them); warn and error entries, and everything buffered before them, at once.
void Init(const Settings& settings);

// Writes every buffered entry now. Shutdown calls it; so does exit().
void Flush();

// Whether an entry of this level would be written now.
bool Enabled(Level level);

// One attribute of an entry: key and its value already rendered as text.
// `quoted_string` marks values that are JSON strings (numbers/bools are not quoted in JSON).
struct Attr {
  std::string key;
  std::string value;
  bool is_string = true;
};

namespace detail {
Attr MakeAttr(std::string key, std::string_view v);
Attr MakeAttr(std::string key, const std::string& v);
Attr MakeAttr(std::string key, const char* v);
Attr MakeAttr(std::string key, bool v);
Attr MakeAttr(std::string key, std::int64_t v);
Attr MakeAttr(std::string key, std::uint64_t v);
Attr MakeAttr(std::string key, double v);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Attr MakeAttr(std::string key, T v) {
  if constexpr (std::is_signed_v<T>) return MakeAttr(std::move(key), static_cast<std::int64_t>(v));
  else return MakeAttr(std::move(key), static_cast<std::uint64_t>(v));
}
// Anything with a .message member (vantrel::Error) logs its message.
template <class T>
  requires requires(const T& t) { t.message; }
Attr MakeAttr(std::string key, const T& v) {
  return MakeAttr(std::move(key), std::string_view(v.message));
}

inline void CollectAttrs(std::vector<Attr>&) {}
template <class K, class V, class... Rest>
void CollectAttrs(std::vector<Attr>& out, K&& k, V&& v, Rest&&... rest) {
  out.push_back(MakeAttr(std::string(std::forward<K>(k)), std::forward<V>(v)));
  CollectAttrs(out, std::forward<Rest>(rest)...);
}

// A format string together with where it was written.
template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatWithLocation(const S& s,
                               std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};
}  // namespace detail

template <class... Args>
using FormatLoc = detail::FormatWithLocation<std::type_identity_t<Args>...>;

class Logger {
 public:
  explicit Logger(std::string module) : module_(std::move(module)) {}
  const std::string& module() const { return module_; }

  template <class... KV>
  void Debug(std::string_view msg, KV&&... kv) const { Log(Level::kDebug, msg, std::forward<KV>(kv)...); }
  template <class... KV>
  void Info(std::string_view msg, KV&&... kv) const { Log(Level::kInfo, msg, std::forward<KV>(kv)...); }
  template <class... KV>
  void Warn(std::string_view msg, KV&&... kv) const { Log(Level::kWarn, msg, std::forward<KV>(kv)...); }
  template <class... KV>
  void Error(std::string_view msg, KV&&... kv) const { Log(Level::kError, msg, std::forward<KV>(kv)...); }

  template <class... Args>
  void Debugf(FormatLoc<Args...> f, Args&&... args) const { logf(Level::kDebug, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Infof(FormatLoc<Args...> f, Args&&... args) const { logf(Level::kInfo, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Warnf(FormatLoc<Args...> f, Args&&... args) const { logf(Level::kWarn, f, std::forward<Args>(args)...); }
  template <class... Args>
  void Errorf(FormatLoc<Args...> f, Args&&... args) const { logf(Level::kError, f, std::forward<Args>(args)...); }

  // The formatted form with an explicit level.
  template <class... Args>
  void logf(Level level, FormatLoc<Args...> f, Args&&... args) const {
    if (!Enabled(level)) return;
    WriteFormatted(level, fmt::vformat(f.fmt, fmt::make_format_args(args...)), f.loc);
  }

  template <class... KV>
  void Log(Level level, std::string_view msg, KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come in key, value pairs");
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(KV) / 2);
    detail::CollectAttrs(attrs, std::forward<KV>(kv)...);
    Write(level, msg, std::move(attrs));
  }

 private:
  void Write(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  void WriteFormatted(Level level, std::string msg, const std::source_location& loc) const;

  std::string module_;
};

// Entries written straight through the process sink (module "app" only).
void DefaultInfo(std::string_view msg);
// The same with a level and attributes: DefaultError("failed to save rules", "err", e).
void DefaultLog(Level level, std::string_view msg, std::vector<Attr> attrs);
template <class... KV>
void DefaultError(std::string_view msg, KV&&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "attributes come in key, value pairs");
  if (!Enabled(Level::kError)) return;
  std::vector<Attr> attrs;
  detail::CollectAttrs(attrs, std::forward<KV>(kv)...);
  DefaultLog(Level::kError, msg, std::move(attrs));
}

// "…/internal/proxy/server.cpp" -> "proxy/server.cpp"
std::string shortPath(std::string_view path);

// For tests: where entries go, replacing standard error (nullptr restores it).
// Lines are handed over whole, one call per entry, with the trailing newline,
// as each entry is made (the file stays buffered).
using TestWriter = void (*)(std::string_view line, void* ctx);
void SetStderrWriterForTest(TestWriter writer, void* ctx);
// For tests: forget the sink so Init can run again.
void ResetForTest();

}  // namespace vantrel::logger
