#pragma once
// The machine's proxy settings: read them, point them at this program, put
// back what was there before, and keep that copy on disk (sysproxy.json) so a
// crash can be undone later.
//
// On macOS the settings are every network service's web, secure web and SOCKS
// proxies, changed with networksetup. Elsewhere the "services" are the
// desktops' proxy settings that browsers and desktop programs read: GNOME's
// (gsettings) and KDE's (kioslaverc). Tools run through a CommandRunner, so
// tests answer from recorded output.
//
// Managers keep no state between calls; callers serialise Enable and Disable.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "net/proxy_addr.h"

namespace vantrel::process {
class CommandRunner;
}

namespace vantrel::sysproxy {

// One proxy. Protocol is "http" for web and secure web proxies, "socks5" for
// SOCKS. Credentials are never read from or written to the system's settings
// or sysproxy.json.
using ProxyAddr = net::ProxyAddr;

// The proxy settings of one network service (or desktop).
struct InterfaceProxy {
  std::string Interface;
  std::optional<ProxyAddr> HTTP;
  std::optional<ProxyAddr> HTTPS;
  std::optional<ProxyAddr> SOCKS;
  std::vector<std::string> Bypass;
  // Desktops only: their proxy mode before enabling (GNOME's text, KDE's
  // number), restored as it was so an automatic set-up survives.
  std::string Mode;
  bool operator==(const InterfaceProxy&) const = default;
};

// Everything needed to undo an enable.
struct SavedState {
  std::vector<InterfaceProxy> Interfaces;
  TimePoint EnabledAt;
  bool operator==(const SavedState&) const = default;
};

// The content of sysproxy.json.
struct PersistedState {
  int Version = 1;
  SavedState State;
  std::string ProxyHost;
  int ProxyPort = 0;
};

// JSON forms, keys in record order; absent proxies, an empty bypass list and
// an empty mode are left out.
OrderedJson ToJSON(const ProxyAddr& a);
OrderedJson ToJSON(const InterfaceProxy& p);
OrderedJson ToJSON(const PersistedState& s);
Result<PersistedState> PersistedStateFromJSON(std::string_view text);

// Whether addr is this program's own proxy (a loopback name on its port):
// never an upstream, never something to put back.
bool IsOwnProxy(const ProxyAddr& addr, int own_port);

// Called by Enable with what it will restore, after detecting and before its
// first change; a failure ends Enable with that error, nothing changed.
using BeforeChange = std::function<Status(const SavedState&)>;

class Manager {
 public:
  virtual ~Manager() = default;
  // The current settings of every service, in the system's order. Only a
  // failure to list the services fails; a failing read leaves that part absent.
  virtual Result<std::vector<InterfaceProxy>> Detect() = 0;
  // Puts back a saved state (nothing to do without one). Every restore is
  // tried; failures are reported together as "partial restore: ...".
  virtual Status Disable(const std::optional<SavedState>& saved) = 0;
  // Points every service's web and secure web proxies at host:port and sets
  // the bypass list (when not empty). Any failing read fails it before a
  // change ("detect current proxy: ..."); the first failing change ends it.
  // A proxy already pointing at host:port is saved as absent.
  virtual Result<SavedState> Enable(const std::string& host, int port,
                                    const std::vector<std::string>& bypass,
                                    const BeforeChange& before = {}) = 0;
  virtual Result<std::vector<std::string>> ListInterfaces() = 0;
};

// The macOS form on macOS, the desktop form elsewhere. A null runner runs the
// real tools.
std::shared_ptr<Manager> NewManager(std::shared_ptr<process::CommandRunner> runner = nullptr);
// Both forms, whatever the platform (for tests and for NewManager).
std::shared_ptr<Manager> NewDarwinManager(std::shared_ptr<process::CommandRunner> runner);
std::shared_ptr<Manager> NewDesktopManager(std::shared_ptr<process::CommandRunner> runner);

// networksetup output parsing.
std::vector<std::string> ParseServices(std::string_view output);
std::optional<ProxyAddr> ParseProxyOutput(std::string_view output, std::string_view protocol);
std::vector<std::string> ParseBypassDomains(std::string_view output);

// GVariant text as gsettings prints and reads it.
std::string QuoteGVariant(std::string_view s);                  // 'it\'s'
std::string GVariantStringList(const std::vector<std::string>& items);  // ['a', 'b']
// A string ('x' or "x"); nullopt when the text is not one.
std::optional<std::string> ParseGVariantString(std::string_view text);
// ['a', "b"], [] or @as []; nullopt when the text is not a string list.
std::optional<std::vector<std::string>> ParseGVariantStringList(std::string_view text);
// Bypass entries as the desktops want them: "169.254/16" -> "169.254.0.0/16".
std::string DesktopBypassEntry(std::string_view entry);

// sysproxy.json.
class StateManager {
 public:
  explicit StateManager(std::string path) : path_(std::move(path)) {}
  virtual ~StateManager() = default;
  // Writes the file (two-space indentation, 0600) through a temporary file and
  // a rename; makes the directory (0755) when missing.
  virtual Status Save(const PersistedState& s);
  // No file: nullopt and no error. Unreadable or not a state: an error.
  virtual Result<std::optional<PersistedState>> Load();
  // Deletes the file; errors are ignored.
  virtual void Clear();
  virtual bool HasPendingRecovery() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::shared_ptr<StateManager> NewStateManager(std::string path);

}  // namespace vantrel::sysproxy
