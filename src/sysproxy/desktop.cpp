// The desktop form (Linux and other Unix desktops): the "services" are the
// proxy settings that browsers and desktop programs read.
//
//  - "GNOME": org.gnome.system.proxy through gsettings. A proxy is present when
//    mode is 'manual' and its host and port are set.
//  - "KDE": group "Proxy Settings" of kioslaverc through kreadconfig and
//    kwriteconfig (6, else 5). ProxyType 1 is manual.
//
// Both have a mode besides the per-protocol proxies; Enable saves it and sets
// manual last, Disable writes it back last, and both read it back: without a
// session bus gsettings keeps the value in memory and still exits 0.

#include <atomic>
#include <charconv>

#include "core/strings.h"
#include "logger/logger.h"
#include "process/process.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::sysproxy {
namespace {

const logger::Logger kLog("sysproxy");
// Upper bound for each gsettings, kreadconfig, kwriteconfig or dbus-send run.
constexpr std::chrono::seconds kCommandTimeout{10};

using process::CommandRunner;
using process::RunOptions;
using process::RunResult;

// Every desktop tool runs through here with the same timeout; the caller inspects the RunResult
// itself.
RunResult RunTool(CommandRunner& runner, const std::vector<std::string>& argv) {
  RunOptions o;
  o.timeout = kCommandTimeout;
  return runner.Execute(argv, o);
}

// Turns a run into a Status whose error is the runner's error text.
Status Check(const RunResult& r) {
  if (r.ok()) return Ok();
  return Fail(r.error);
}

// A tool that could not be started at all (not installed).
bool NotStarted(const RunResult& r) { return !r.ok() && !r.timed_out && r.error.starts_with("exec: "); }

// Any text that is not one whole integer after trimming gives 0, which callers treat as no port: "
// 3128 " gives 3128, while "3128;" gives 0.
int ParsePort(std::string_view v) {
  v = TrimSpace(v);
  int n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return (ec == std::errc() && ptr == v.data() + v.size()) ? n : 0;
}

// Same entries in the same order, each passed through DesktopBypassEntry.
std::vector<std::string> DesktopBypass(const std::vector<std::string>& bypass) {
  std::vector<std::string> out;
  out.reserve(bypass.size());
  for (const auto& b : bypass) out.push_back(DesktopBypassEntry(b));
  return out;
}

// Drops proxies that point at us (left behind by a crash); when nothing else
// was set, the mode to restore is the desktop's "off".
void ForgetOwnProxy(InterfaceProxy& p, int port, const std::string& off) {
  // dropped records whether anything of ours was removed, so a mode set with no proxies at all is
  // kept as read.
  bool dropped = false;
  for (auto* a : {&p.HTTP, &p.HTTPS, &p.SOCKS}) {
    if (*a && IsOwnProxy(**a, port)) {
      a->reset();
      dropped = true;
    }
  }
  // Example: only HTTP pointed at us, so it is removed, and with nothing else set, Mode becomes
  // "none" on GNOME or "0" on KDE, switching the proxy off on restore.
  if (dropped && !p.HTTP && !p.HTTPS && !p.SOCKS) p.Mode = off;
}

// One desktop's proxy settings: Read captures them, Apply points them at the proxy, and Restore
// writes a saved InterfaceProxy back, collecting failures instead of stopping.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The name is stored as InterfaceProxy::Interface and is how Find maps saved state back to its
  // desktop.
  virtual const char* Name() const = 0;
  // The mode value meaning no proxy, used by ForgetOwnProxy.
  virtual const char* Off() const = 0;
  // nullopt: this desktop's settings are not on the machine.
  virtual Result<std::optional<InterfaceProxy>> Read(bool strict) = 0;
  virtual Status Apply(const std::string& host, int port,
                       const std::vector<std::string>& bypass) = 0;
  // Attempts every setting; messages for failed proxy and mode writes are appended to failed.
  virtual void Restore(const InterfaceProxy& p, std::vector<std::string>& failed) = 0;
};

// ---- GNOME ---------------------------------------------------------------------

constexpr char kSchema[] = "org.gnome.system.proxy";

class Gnome final : public Desktop {
 public:
  explicit Gnome(std::shared_ptr<CommandRunner> r) : runner_(std::move(r)) {}
  const char* Name() const override { return "GNOME"; }
  const char* Off() const override { return "none"; }

  Result<std::optional<InterfaceProxy>> Read(bool strict) override {
    // One listing of the whole schema gives the mode, hosts, ports and ignore-hosts together.
    RunResult r = RunTool(*runner_, {"gsettings", "list-recursively", kSchema});
    if (!r.ok()) return std::nullopt;  // no gsettings, or no such schema
    // "org.gnome.system.proxy.http host 'example.com'"
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& line : Split(r.output, '\n')) {
      std::string_view l = TrimSpace(line);
      std::size_t a = l.find(' ');
      if (a == std::string_view::npos) continue;
      std::size_t b = l.find(' ', a + 1);
      if (b == std::string_view::npos) continue;
      // The key is everything before the second space, the schema plus the key name, e.g.
      // "org.gnome.system.proxy mode" with value "'manual'"; lines with fewer than two spaces are
      // skipped.
      values.emplace_back(std::string(l.substr(0, b)), std::string(TrimSpace(l.substr(b + 1))));
    }
    // Linear search that returns the first pair whose key matches, or null.
    auto get = [&](std::string_view key) -> const std::string* {
      for (const auto& [k, v] : values)
        if (k == key) return &v;
      return nullptr;
    };
    InterfaceProxy p;
    p.Interface = Name();
    const std::string* mode = get(std::string(kSchema) + " mode");
    std::optional<std::string> mode_text = mode ? ParseGVariantString(*mode) : std::nullopt;
    // Strict reads refuse to guess the mode; otherwise a missing or unparsable mode is taken as
    // "none".
    if (!mode_text) {
      if (strict) return Fail("read GNOME proxy settings: no proxy mode in gsettings output");
      mode_text = "none";
    }
    p.Mode = *mode_text;
    auto proxy = [&](const char* sub, const char* protocol) -> std::optional<ProxyAddr> {
      std::string base = std::string(kSchema) + "." + sub;
      const std::string* host = get(base + " host");
      const std::string* port = get(base + " port");
      std::optional<std::string> h = host ? ParseGVariantString(*host) : std::nullopt;
      int n = port ? ParsePort(*port) : 0;
      // Hosts and ports count only in manual mode; a quoted host and a port such as 8080 give the
      // address, while an empty host or port 0 means absent.
      if (p.Mode != "manual" || !h || h->empty() || n == 0) return std::nullopt;
      return ProxyAddr{*h, n, protocol, {}, {}};
    };
    p.HTTP = proxy("http", "http");
    // Both web proxies are recorded with protocol "http"; only SOCKS uses "socks5".
    p.HTTPS = proxy("https", "http");
    p.SOCKS = proxy("socks", "socks5");
    if (const std::string* ignore = get(std::string(kSchema) + " ignore-hosts")) {
      // An ignore-hosts value that fails to parse leaves Bypass empty.
      if (auto list = ParseGVariantStringList(*ignore)) p.Bypass = std::move(*list);
    }
    return p;
  }

  Status Apply(const std::string& host, int port,
               const std::vector<std::string>& bypass) override {
    // The host is written as a quoted GVariant string and the port as bare digits.
    const std::string h = QuoteGVariant(host), n = std::to_string(port);
    // The first failed write ends Apply before the mode is touched.
    if (auto st = SetHostPort("http", h, n); !st)
      return FailWrap("set web proxy on GNOME", st.error());
    if (auto st = SetHostPort("https", h, n); !st)
      return FailWrap("set secure web proxy on GNOME", st.error());
    // An empty bypass list leaves ignore-hosts as it was.
    if (!bypass.empty()) {
      if (auto st = Set("", "ignore-hosts", GVariantStringList(DesktopBypass(bypass))); !st)
        return FailWrap("set bypass domains on GNOME", st.error());
    }
    if (auto st = SetMode("manual"); !st) return FailWrap("set proxy mode on GNOME", st.error());
    return Ok();
  }

  void Restore(const InterfaceProxy& p, std::vector<std::string>& failed) override {
    struct Kind {
      const char* sub;
      const char* label;
      const std::optional<ProxyAddr>& addr;
    } kinds[] = {{"http", "HTTP", p.HTTP}, {"https", "HTTPS", p.HTTPS}, {"socks", "SOCKS", p.SOCKS}};
    for (const auto& k : kinds) {
      // An absent proxy goes back to the schema's defaults (host '').
      auto st = k.addr ? SetHostPort(k.sub, QuoteGVariant(k.addr->host), std::to_string(k.addr->port))
                       : ResetHostPort(k.sub);
      // Each protocol is attempted even after an earlier one failed.
      if (!st) failed.push_back(fmt::format("restore {} proxy on GNOME: {}", k.label, st.error().message));
    }
    // Bypass is written only when some was saved, and its failure is not reported.
    if (!p.Bypass.empty()) (void)Set("", "ignore-hosts", GVariantStringList(p.Bypass));
    // A failed or unstored mode is reported into failed, like the proxies.
    if (auto st = SetMode(p.Mode); !st)
      failed.push_back("restore proxy mode on GNOME: " + st.error().message);
  }

 private:
  // An empty sub addresses the base schema: Set("", "mode", v) runs "gsettings set
  // org.gnome.system.proxy mode v".
  Status Set(std::string_view sub, const char* key, const std::string& value) {
    std::string schema = kSchema;
    if (!sub.empty()) schema.append(".").append(sub);
    return Check(RunTool(*runner_, {"gsettings", "set", schema, key, value}));
  }
  Status SetHostPort(const char* sub, const std::string& host, const std::string& port) {
    // The port is written only after the host write succeeded.
    if (auto st = Set(sub, "host", host); !st) return st;
    return Set(sub, "port", port);
  }
  // Puts host and port back to the schema defaults; the port is reset only if the host reset
  // succeeded.
  Status ResetHostPort(const char* sub) {
    const std::string schema = std::string(kSchema) + "." + sub;
    if (auto st = Check(RunTool(*runner_, {"gsettings", "reset", schema, "host"})); !st) return st;
    return Check(RunTool(*runner_, {"gsettings", "reset", schema, "port"}));
  }
  // An empty mode (a state file without one) goes back to the default.
  Status SetMode(const std::string& mode) {
    Status st = mode.empty() ? Check(RunTool(*runner_, {"gsettings", "reset", kSchema, "mode"}))
                             : Set("", "mode", QuoteGVariant(mode));
    if (!st) return st;
    // Example: if writing 'manual' reads back as 'none', the call fails with "setting not stored".
    RunResult r = RunTool(*runner_, {"gsettings", "get", kSchema, "mode"});
    if (!r.ok()) return Fail(r.error);
    // After a reset, the expected read-back is "none".
    if (ParseGVariantString(r.output) != (mode.empty() ? "none" : mode))
      return Fail("setting not stored (no desktop session?)");
    return Ok();
  }

  std::shared_ptr<CommandRunner> runner_;
};

// ---- KDE -----------------------------------------------------------------------

// "http://host port", "http://host:port", "host:port".
std::optional<ProxyAddr> ParseKdeProxy(std::string_view v, const char* protocol) {
  v = TrimSpace(v);
  if (auto scheme = v.find("://"); scheme != std::string_view::npos) v = v.substr(scheme + 3);
  std::string host;
  int port = 0;
  // A space separates host and port first: "proxy 8080" gives host proxy and port 8080.
  if (auto sp = v.find(' '); sp != std::string_view::npos) {
    host = std::string(TrimSpace(v.substr(0, sp)));
    port = ParsePort(v.substr(sp + 1));
  } else if (auto colon = v.rfind(':');
             colon != std::string_view::npos && v.find(']', colon) == std::string_view::npos) {
    // No ']' follows the last colon here, so "[::1]:3128" gives "[::1]" and 3128, while a bare
    // "[::1]" falls to the else branch and gets no port.
    host = std::string(v.substr(0, colon));
    port = ParsePort(v.substr(colon + 1));
  } else {
    host = std::string(v);
  }
  // Brackets around an address are removed: "[::1]" becomes "::1".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '/') host.pop_back();
  // Trailing slashes are already gone ("proxy/" became "proxy"); without a host or a nonzero port,
  // the key counts as no proxy.
  if (host.empty() || port == 0) return std::nullopt;
  return ProxyAddr{host, port, protocol, {}, {}};
}

std::string KdeProxy(const char* scheme, const std::optional<ProxyAddr>& a) {
  return std::string(scheme) + "://" + a->host + " " + std::to_string(a->port);
}

class Kde final : public Desktop {
 public:
  explicit Kde(std::shared_ptr<CommandRunner> r) : runner_(std::move(r)) {}
  const char* Name() const override { return "KDE"; }
  const char* Off() const override { return "0"; }

  Result<std::optional<InterfaceProxy>> Read(bool strict) override {
    // The first read tells which tool generation is installed.
    RunResult type;
    // Tries the 6 tools first, then 5; the first generation whose tool starts is kept in version_.
    for (int v : {6, 5}) {
      version_ = v;
      type = ReadKey("ProxyType");
      if (!NotStarted(type)) break;
    }
    // If neither generation started, KDE is taken as absent and version_ goes back to 0.
    if (NotStarted(type)) {
      version_ = 0;
      return std::nullopt;
    }
    // A ProxyType read that ran but failed fails only a strict read; otherwise Mode is left empty.
    if (!type.ok() && strict) return FailWrap("read KDE ProxyType", Error{type.error});
    InterfaceProxy p;
    p.Interface = Name();
    // Empty when the key is not set (no proxy); restored by deleting it.
    p.Mode = std::string(TrimSpace(type.ok() ? type.output : ""));
    struct Key {
      const char* key;
      const char* protocol;
      std::optional<ProxyAddr> InterfaceProxy::*field;
    } keys[] = {{"httpProxy", "http", &InterfaceProxy::HTTP},
                {"httpsProxy", "http", &InterfaceProxy::HTTPS},
                {"socksProxy", "socks5", &InterfaceProxy::SOCKS}};
    for (const auto& k : keys) {
      RunResult r = ReadKey(k.key);
      if (!r.ok() && strict) return FailWrap(std::string("read KDE ") + k.key, Error{r.error});
      // Proxy keys are parsed only when ProxyType is "1", the manual type.
      if (r.ok() && p.Mode == "1") p.*(k.field) = ParseKdeProxy(r.output, k.protocol);
    }
    RunResult r = ReadKey("NoProxyFor");
    if (!r.ok() && strict) return FailWrap("read KDE NoProxyFor", Error{r.error});
    if (r.ok()) {
      for (const std::string& item : Split(std::string(TrimSpace(r.output)), ',')) {
        std::string_view t = TrimSpace(item);
        if (!t.empty()) p.Bypass.emplace_back(t);
      }
    }
    return p;
  }

  Status Apply(const std::string& host, int port,
               const std::vector<std::string>& bypass) override {
    std::string value = "http://" + host + " " + std::to_string(port);
    if (auto st = Write("httpProxy", value); !st) return FailWrap("set web proxy on KDE", st.error());
    if (auto st = Write("httpsProxy", value); !st)
      return FailWrap("set secure web proxy on KDE", st.error());
    if (!bypass.empty()) {
      if (auto st = Write("NoProxyFor", Join(DesktopBypass(bypass), ",")); !st)
        return FailWrap("set bypass domains on KDE", st.error());
    }
    // The first failed write ends Apply before ProxyType is set to manual and before any Reparse.
    if (auto st = SetMode("1"); !st) return FailWrap("set proxy mode on KDE", st.error());
    Reparse();
    return Ok();
  }

  void Restore(const InterfaceProxy& p, std::vector<std::string>& failed) override {
    // If neither tool starts, the loop leaves version_ at 5, and the writes below fail and are
    // reported through failed.
    if (version_ == 0) {
      // Restoring without a read in this process (crash recovery): find the tools.
      for (int v : {6, 5}) {
        version_ = v;
        if (!NotStarted(ReadKey("ProxyType"))) break;
      }
    }
    struct Kind {
      const char* key;
      const char* label;
      const char* scheme;
      const std::optional<ProxyAddr>& addr;
    } kinds[] = {{"httpProxy", "HTTP", "http", p.HTTP},
                 {"httpsProxy", "HTTPS", "http", p.HTTPS},
                 {"socksProxy", "SOCKS", "socks", p.SOCKS}};
    for (const auto& k : kinds) {
      // An absent proxy's key goes, as on a desktop never set up.
      auto st = k.addr ? Write(k.key, KdeProxy(k.scheme, k.addr)) : Delete(k.key);
      if (!st)
        failed.push_back(fmt::format("restore {} proxy on KDE: {}", k.label, st.error().message));
    }
    // As on GNOME, bypass is restored only when some was saved, and its result is ignored.
    if (!p.Bypass.empty()) (void)Write("NoProxyFor", Join(p.Bypass, ","));
    if (auto st = SetMode(p.Mode); !st)
      failed.push_back("restore proxy mode on KDE: " + st.error().message);
    // Reparse runs even when some writes failed.
    Reparse();
  }

 private:
  // Reads one key of group "Proxy Settings" in kioslaverc, using the generation found by Read.
  RunResult ReadKey(const char* key) {
    return RunTool(*runner_, {"kreadconfig" + Version(), "--file", "kioslaverc", "--group",
                              "Proxy Settings", "--key", key});
  }
  Status Write(const char* key, const std::string& value) {
    return Check(RunTool(*runner_, {"kwriteconfig" + Version(), "--file", "kioslaverc", "--group",
                                    "Proxy Settings", "--key", key, value}));
  }
  // Removes the key instead of writing an empty value.
  Status Delete(const char* key) {
    return Check(RunTool(*runner_, {"kwriteconfig" + Version(), "--file", "kioslaverc", "--group",
                                    "Proxy Settings", "--key", key, "--delete"}));
  }
  Status SetMode(const std::string& mode) {
    // An empty mode deletes ProxyType, matching a Read that found the key unset.
    if (auto st = mode.empty() ? Delete("ProxyType") : Write("ProxyType", mode); !st) return st;
    RunResult r = ReadKey("ProxyType");
    if (!r.ok()) return Fail(r.error);
    // The trimmed read-back must equal the mode; for a deleted key it must come back empty.
    if (TrimSpace(r.output) != mode) return Fail("setting not stored");
    return Ok();
  }
  // Running KDE programs re-read the settings on this signal; without a
  // session there is no one to tell.
  void Reparse() {
    (void)RunTool(*runner_, {"dbus-send", "--type=signal", "/KIO/Scheduler",
                             "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:''"});
  }

  // Any value but 6, including 0 before a read, selects the 5 tools.
  std::string Version() const { return version_ == 6 ? "6" : "5"; }

  std::shared_ptr<CommandRunner> runner_;
  // The tools' generation, found by the first read: 6 or 5 (0 before). Reads
  // may run beside a switch; every one finds the same answer.
  std::atomic<int> version_{0};
};

// ---- the manager -----------------------------------------------------------------

class DesktopManager final : public Manager {
 public:
  // The order here is the order of Detect results and of ListInterfaces names; both desktops share
  // one runner.
  explicit DesktopManager(std::shared_ptr<CommandRunner> runner) {
    desktops_.push_back(std::make_unique<Gnome>(runner));
    desktops_.push_back(std::make_unique<Kde>(runner));
  }

  // Names come from a full non-strict read, so the call fails when neither desktop's settings are
  // found.
  Result<std::vector<std::string>> ListInterfaces() override {
    auto found = ReadAll(false);
    if (!found) return std::unexpected(found.error());
    std::vector<std::string> names;
    for (const auto& p : *found) names.push_back(p.Interface);
    return names;
  }

  // Non-strict: a failed read of one key leaves that setting empty instead of failing.
  Result<std::vector<InterfaceProxy>> Detect() override { return ReadAll(false); }

  Result<SavedState> Enable(const std::string& host, int port,
                            const std::vector<std::string>& bypass,
                            const BeforeChange& before) override {
    kLog.Infof("enabling system proxy host={} port={}", host, port);
    // Strict, so failed reads stop Enable before anything is saved or written.
    auto detected = ReadAll(true);
    if (!detected) return FailWrap("detect current proxy", detected.error());
    SavedState saved{std::move(*detected), Clock::now()};
    // Find cannot return null here, since every name in saved came from a desktop's Name.
    for (auto& p : saved.Interfaces) ForgetOwnProxy(p, port, Find(p.Interface)->Off());
    if (before) {
      // The callback sees the saved state before any desktop is changed; its error ends Enable.
      if (auto st = before(saved); !st) return std::unexpected(st.error());
    }
    for (const auto& p : saved.Interfaces) {
      kLog.Debugf("configuring interface interface={}", p.Interface);
      // Desktops are configured in order; the first failure returns, and earlier desktops keep the
      // proxy.
      if (auto st = Find(p.Interface)->Apply(host, port, bypass); !st)
        return std::unexpected(st.error());
    }
    kLog.Infof("system proxy enabled interfaces={}", saved.Interfaces.size());
    return saved;
  }

  Status Disable(const std::optional<SavedState>& saved) override {
    if (!saved) return Ok();
    kLog.Info("disabling system proxy, restoring previous state");
    std::vector<std::string> failed;
    for (const auto& p : saved->Interfaces) {
      Desktop* d = Find(p.Interface);
      // A saved name that no desktop has is reported, and the remaining desktops are still
      // restored.
      if (!d) {
        failed.push_back("restore " + p.Interface + ": unknown desktop");
        continue;
      }
      d->Restore(p, failed);
    }
    // All failures, including unknown desktops, are reported together.
    if (!failed.empty()) return Fail("partial restore: " + Join(failed, "; "));
    return Ok();
  }

 private:
  Result<std::vector<InterfaceProxy>> ReadAll(bool strict) {
    std::vector<InterfaceProxy> out;
    for (auto& d : desktops_) {
      auto p = d->Read(strict);
      // Any desktop's error ends the read; a desktop reporting nullopt is simply left out.
      if (!p) return std::unexpected(p.error());
      if (*p) out.push_back(std::move(**p));
    }
    // Finding no desktop at all is an error, even in a non-strict read.
    if (out.empty()) return Fail("no desktop proxy settings found (GNOME or KDE)");
    return out;
  }
  Desktop* Find(const std::string& name) {
    for (auto& d : desktops_)
      if (name == d->Name()) return d.get();
    return nullptr;
  }

  std::vector<std::unique_ptr<Desktop>> desktops_;
};

// Standard UTF-8 encoding of one code point: 0xE9 gives 0xC3 0xA9. Callers keep cp at or below
// 0x10FFFF.
void AppendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one quoted string at the start of s; advances s past it.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  // Accepts single or double quotes, and the same quote must close the string.
  if (s.empty() || (s[0] != '\'' && s[0] != '"')) return std::nullopt;
  const char quote = s[0];
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == quote) {
      // s is advanced only on success; on any nullopt it is left unchanged.
      s.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character leaves the string unterminated.
    if (++i >= s.size()) return std::nullopt;
    char e = s[i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'a': out.push_back('\a'); break;
      case 'u':
      case 'U': {
        std::size_t len = e == 'u' ? 4 : 8;
        if (i + len >= s.size()) return std::nullopt;
        std::uint32_t cp = 0;
        auto [ptr, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 1 + len, cp, 16);
        // Every digit must be hex, and the value must be at most 0x10FFFF.
        if (ec != std::errc() || ptr != s.data() + i + 1 + len || cp > 0x10FFFF) return std::nullopt;
        AppendUTF8(out, cp);
        i += len;
        break;
      }
      default: out.push_back(e); break;
    }
  }
  // Reaching the end without the closing quote fails.
  return std::nullopt;
}

}  // namespace

std::string QuoteGVariant(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// ["a", "b"] gives ['a', 'b'], and an empty list gives [].
std::string GVariantStringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += QuoteGVariant(items[i]);
  }
  out += "]";
  return out;
}

std::optional<std::string> ParseGVariantString(std::string_view text) {
  text = TrimSpace(text);
  auto s = TakeQuoted(text);
  // Exactly one quoted value, after trimming, is accepted: "'manual'\n" gives manual, while "'a'
  // 'b'" gives nullopt.
  if (!s || !TrimSpace(text).empty()) return std::nullopt;
  return s;
}

std::optional<std::vector<std::string>> ParseGVariantStringList(std::string_view text) {
  text = TrimSpace(text);
  // A leading @as type annotation is dropped, so "@as []" parses to an empty list.
  if (text.starts_with("@as")) text = TrimSpace(text.substr(3));
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  text = TrimSpace(text.substr(1, text.size() - 2));
  std::vector<std::string> out;
  while (!text.empty()) {
    auto s = TakeQuoted(text);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
    text = TrimSpace(text);
    if (text.empty()) break;
    // Items must be comma-separated; a trailing comma before ']' is accepted, so "['a',]" gives
    // [a].
    if (text[0] != ',') return std::nullopt;
    text = TrimSpace(text.substr(1));
  }
  return out;
}

std::string DesktopBypassEntry(std::string_view entry) {
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::string(entry);
  std::string_view addr = entry.substr(0, slash);
  std::vector<std::string> parts = Split(addr, '.');
  // Entries with four parts, or with an empty, over-long or non-digit part, such as
  // "example.com/x" or "::1/128", are returned unchanged.
  if (parts.empty() || parts.size() >= 4) return std::string(entry);
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
      return std::string(entry);
  }
  std::string out(addr);
  for (std::size_t i = parts.size(); i < 4; ++i) out += ".0";
  out += entry.substr(slash);
  return out;
}

std::shared_ptr<Manager> NewDesktopManager(std::shared_ptr<process::CommandRunner> runner) {
  return std::make_shared<DesktopManager>(std::move(runner));
}

}  // namespace vantrel::sysproxy
