// The macOS form: networksetup, one command per setting, each argument its own
// argv element (service names with spaces need no quoting).

#include <charconv>

#include "core/strings.h"
#include "logger/logger.h"
#include "process/process.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::sysproxy {
namespace {

const logger::Logger kLog("sysproxy");
// Upper bound for each networksetup run.
constexpr std::chrono::seconds kCommandTimeout{30};

// Splits on newlines and trims each line; empty lines stay, and a final newline adds no extra
// line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> TrimmedLines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    lines.push_back(TrimSpace(output.substr(0, nl)));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
  }
  return lines;
}

class DarwinManager final : public Manager {
 public:
  explicit DarwinManager(std::shared_ptr<process::CommandRunner> runner)
      : runner_(std::move(runner)) {}

  Result<std::vector<std::string>> ListInterfaces() override {
    // Every service networksetup lists becomes one interface; a failed listing is wrapped and
    // returned.
    auto out = Run({"-listallnetworkservices"});
    if (!out) return FailWrap("list network services", out.error());
    return ParseServices(*out);
  }

  // Non-strict: a protocol whose read fails is reported as absent instead of failing Detect.
  Result<std::vector<InterfaceProxy>> Detect() override { return DetectAll(false); }

  Result<SavedState> Enable(const std::string& host, int port,
                            const std::vector<std::string>& bypass,
                            const BeforeChange& before) override {
    kLog.Infof("enabling system proxy host={} port={}", host, port);
    // Strict read, so the state saved for Disable holds only settings that were actually read.
    auto detected = DetectAll(true);
    if (!detected) return FailWrap("detect current proxy", detected.error());
    SavedState saved{std::move(*detected), Clock::now()};
    // Our own proxy left behind (a crash without recovery) is nothing to put back.
    for (auto& s : saved.Interfaces) {
      for (auto* p : {&s.HTTP, &s.HTTPS, &s.SOCKS}) {
        // A protocol that IsOwnProxy matches for this port is cleared, so Disable later switches
        // it off rather than pointing it back at us.
        if (*p && IsOwnProxy(**p, port)) p->reset();
      }
    }
    if (before) {
      // The callback sees the saved state before any setting is written; its error ends Enable
      // with nothing changed.
      if (auto st = before(saved); !st) return std::unexpected(st.error());
    }
    const std::string port_text = std::to_string(port);
    // Services are set one after another, and the first failing command returns its error;
    // services set before it keep the new proxy. Only the web and secure web proxies are set, and
    // SOCKS is left as it is.
    for (const auto& s : saved.Interfaces) {
      const std::string& name = s.Interface;
      kLog.Debugf("configuring interface interface={}", name);
      if (auto r = Run({"-setwebproxy", name, host, port_text}); !r)
        return FailWrap("set web proxy on " + name, r.error());
      if (auto r = Run({"-setsecurewebproxy", name, host, port_text}); !r)
        return FailWrap("set secure web proxy on " + name, r.error());
      // With an empty bypass list, the service's existing bypass domains are not touched.
      if (!bypass.empty()) {
        std::vector<std::string> args{"-setproxybypassdomains", name};
        args.insert(args.end(), bypass.begin(), bypass.end());
        if (auto r = Run(args); !r) return FailWrap("set bypass domains on " + name, r.error());
      }
    }
    kLog.Infof("system proxy enabled interfaces={}", saved.Interfaces.size());
    return saved;
  }

  Status Disable(const std::optional<SavedState>& saved) override {
    // Without saved state there is nothing to restore, and the call succeeds.
    if (!saved) return Ok();
    kLog.Info("disabling system proxy, restoring previous state");
    std::vector<std::string> failed;
    struct Kind {
      const char* set;
      const char* state;
      const char* label;
      std::optional<ProxyAddr> InterfaceProxy::*field;
    };
    // One row per protocol holds the set command, the on/off command, the label for messages, and
    // the InterfaceProxy field with the saved address.
    static const Kind kKinds[] = {
        {"-setwebproxy", "-setwebproxystate", "HTTP", &InterfaceProxy::HTTP},
        {"-setsecurewebproxy", "-setsecurewebproxystate", "HTTPS", &InterfaceProxy::HTTPS},
        {"-setsocksfirewallproxy", "-setsocksfirewallproxystate", "SOCKS",
         &InterfaceProxy::SOCKS},
    };
    for (const auto& s : saved->Interfaces) {
      const std::string& name = s.Interface;
      for (const auto& k : kKinds) {
        const auto& addr = s.*(k.field);
        if (addr) {
          // The address is written back only when one was saved, e.g. "-setwebproxy Ethernet proxy
          // 8080"; the state command below runs for every kind.
          if (auto r = Run({k.set, name, addr->host, std::to_string(addr->port)}); !r) {
            failed.push_back(fmt::format("restore {} proxy on {}: {}", k.label, name,
                                         r.error().message));
          }
        }
        // A failed switch counts too: the proxy would stay pointed at a
        // program that is about to exit.
        if (auto r = Run({k.state, name, addr ? "on" : "off"}); !r) {
          failed.push_back(fmt::format("restore {} proxy state on {}: {}", k.label, name,
                                       r.error().message));
        }
      }
      // Bypass domains are written back only when some were saved, and a failure here is not added
      // to failed.
      if (!s.Bypass.empty()) {
        std::vector<std::string> args{"-setproxybypassdomains", name};
        args.insert(args.end(), s.Bypass.begin(), s.Bypass.end());
        (void)Run(args);
      }
    }
    // Every service and kind is attempted first; all failures are then reported together, joined
    // with "; ".
    if (!failed.empty()) return Fail("partial restore: " + Join(failed, "; "));
    return Ok();
  }

 private:
  Result<std::string> Run(std::vector<std::string> args) {
    // Prepends the tool name, so callers pass only the flag and its arguments.
    args.insert(args.begin(), "networksetup");
    return runner_->Run(args, kCommandTimeout);
  }

  // strict: any failing read fails (Enable must not save a proxy as absent
  // only because its read failed).
  Result<std::vector<InterfaceProxy>> DetectAll(bool strict) {
    auto services = ListInterfaces();
    // Even when non-strict, a failed service listing fails the detection.
    if (!services) return std::unexpected(services.error());
    std::vector<InterfaceProxy> out;
    out.reserve(services->size());
    for (const auto& name : *services) {
      InterfaceProxy p;
      p.Interface = name;
      struct Read {
        const char* cmd;
        const char* protocol;
        std::optional<ProxyAddr> InterfaceProxy::*field;
      };
      static const Read kReads[] = {
          {"-getwebproxy", "http", &InterfaceProxy::HTTP},
          {"-getsecurewebproxy", "http", &InterfaceProxy::HTTPS},
          {"-getsocksfirewallproxy", "socks5", &InterfaceProxy::SOCKS},
      };
      // Each read fills one field through its member pointer; HTTPS is parsed with protocol "http"
      // like the web proxy.
      for (const auto& r : kReads) {
        auto out_text = Run({r.cmd, name});
        if (out_text) {
          p.*(r.field) = ParseProxyOutput(*out_text, r.protocol);
        } else if (strict) {
          // r.cmd + 1 drops the leading dash, giving messages like "getwebproxy Ethernet".
          return FailWrap(std::string(r.cmd + 1) + " " + name, out_text.error());
        }
      }
      auto bypass = Run({"-getproxybypassdomains", name});
      if (bypass) {
        p.Bypass = ParseBypassDomains(*bypass);
      } else if (strict) {
        return FailWrap("getproxybypassdomains " + name, bypass.error());
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  std::shared_ptr<process::CommandRunner> runner_;
};

}  // namespace

std::vector<std::string> ParseServices(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : TrimmedLines(TrimSpace(output))) {
    // Skips empty lines, the explanatory line that begins "An asterisk", and every service line
    // that starts with "*".
    if (line.empty() || line.starts_with("An asterisk") || line.starts_with("*")) continue;
    names.emplace_back(line);
  }
  return names;
}

std::optional<ProxyAddr> ParseProxyOutput(std::string_view output, std::string_view protocol) {
  bool enabled = false;
  std::string server;
  int port = 0;
  for (std::string_view line : TrimmedLines(output)) {
    if (line.starts_with("Enabled:")) {
      // Only an exact "Yes" after the label counts as enabled; 8 is the length of "Enabled:".
      enabled = TrimSpace(line.substr(8)) == "Yes";
    } else if (line.starts_with("Server:")) {
      server = std::string(TrimSpace(line.substr(7)));
    } else if (line.starts_with("Port:")) {
      std::string_view v = TrimSpace(line.substr(5));
      int n = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole value must parse as an integer: "8080" gives 8080, while "8080x" or an empty
      // value gives 0.
      port = (ec == std::errc() && ptr == v.data() + v.size()) ? n : 0;
    }
  }
  // A disabled proxy, an empty server or a zero port each mean no proxy, e.g. "Enabled: No"
  // together with "Server: p" and "Port: 8080".
  if (!enabled || server.empty() || port == 0) return std::nullopt;
  return ProxyAddr{server, port, std::string(protocol), {}, {}};
}

std::vector<std::string> ParseBypassDomains(std::string_view output) {
  std::vector<std::string> domains;
  for (std::string_view line : TrimmedLines(output)) {
    // The sentence printed when no bypass domains exist is skipped, as are blank lines.
    if (line.empty() || line.starts_with("There aren't any bypass domains")) continue;
    domains.emplace_back(line);
  }
  return domains;
}

std::shared_ptr<Manager> NewDarwinManager(std::shared_ptr<process::CommandRunner> runner) {
  return std::make_shared<DarwinManager>(std::move(runner));
}

}  // namespace vantrel::sysproxy
