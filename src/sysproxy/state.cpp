/*
 * Turns the saved proxy state into JSON and back, and keeps it in one file on disk. Save writes
 * the JSON built by the ToJSON overloads. Load reads the file and passes it to
 * PersistedStateFromJSON, which walks the object with GoDecoder and then parses the enabledAt text
 * with ParseRFC3339. When the file is missing, Load returns no state and no error, and
 * HasPendingRecovery tests for exactly that file. Clear removes the file.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/files.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::sysproxy {
namespace {

// RFC 3339 ("2026-08-01T14:58:09.123456789+02:00", or "Z").
Result<TimePoint> ParseRFC3339(const std::string& text) {
  auto bad = [&] { return Fail("parsing time \"" + text + "\": not RFC 3339"); };
  int y, mo, d, h, mi, s, n = 0;
  // %n records how many characters the fixed date-time part used and is not counted in sscanf's
  // result. Requiring 19 rejects short fields such as "2026-8-1T..." that %4d and %2d would
  // otherwise accept.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
      n != 19)
    return bad();
  std::string_view rest = std::string_view(text).substr(19);
  std::int64_t nanos = 0;
  // Any number of fraction digits is accepted, but only the first nine are kept. For example, ".5"
  // gives nanos 5 with one digit, and the padding loop below turns that into 500000000 ns.
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    int digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (rest[i] - '0');
        ++digits;
      }
      ++i;
    }
    // A dot with no digit after it is rejected.
    if (i == 1) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
    rest = rest.substr(i);
  }
  int offset = 0;
  // Only Z or a ±hh:mm offset may follow. Anything else, including nothing at all, fails.
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return bad();
    // The offset is in seconds with its sign. For example, "+02:00" gives 7200 and "-05:30" gives
    // -19800; it is subtracted below to reach UTC.
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the zone offset has to be applied by hand afterwards.
  std::time_t t = timegm(&tm);
  return TimePoint(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t - offset) + std::chrono::nanoseconds(nanos)));
}

void DecodeAddr(GoDecoder& d, std::string_view key, std::optional<ProxyAddr>& out) {
  // out is assigned only inside the callback, so whenever Object does not run it, out keeps its
  // previous value.
  d.Object(key, [&](GoDecoder& a) {
    ProxyAddr addr;
    a.Field("host", addr.host).Field("port", addr.port).Field("protocol", addr.protocol);
    out = std::move(addr);
  });
}

}  // namespace

OrderedJson ToJSON(const ProxyAddr& a) {
  OrderedJson j = OrderedJson::object();
  j["host"] = a.host;
  j["port"] = a.port;
  j["protocol"] = a.protocol;
  return j;
}

OrderedJson ToJSON(const InterfaceProxy& p) {
  OrderedJson j = OrderedJson::object();
  j["name"] = p.Interface;
  if (p.HTTP) j["http"] = ToJSON(*p.HTTP);
  if (p.HTTPS) j["https"] = ToJSON(*p.HTTPS);
  if (p.SOCKS) j["socks"] = ToJSON(*p.SOCKS);
  if (!p.Bypass.empty()) j["bypass"] = p.Bypass;
  if (!p.Mode.empty()) j["mode"] = p.Mode;
  return j;
}

OrderedJson ToJSON(const PersistedState& s) {
  OrderedJson interfaces = OrderedJson::array();
  for (const auto& p : s.State.Interfaces) interfaces.push_back(ToJSON(p));
  OrderedJson saved = OrderedJson::object();
  saved["interfaces"] = std::move(interfaces);
  // The time is written as text that PersistedStateFromJSON reparses with ParseRFC3339.
  saved["enabledAt"] = FormatRFC3339Nano(s.State.EnabledAt);
  OrderedJson j = OrderedJson::object();
  j["version"] = s.Version;
  j["savedState"] = std::move(saved);
  j["proxyHost"] = s.ProxyHost;
  j["proxyPort"] = s.ProxyPort;
  return j;
}

Result<PersistedState> PersistedStateFromJSON(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  // An array, number, string or null at the top level is refused, with a message that names its
  // JSON kind.
  if (!doc->is_object())
    return Fail("json: cannot unmarshal " + std::string(JSONKindName(*doc)) +
                " into Go value of type sysproxy.PersistedState");
  PersistedState st;
  // The struct default of 1 is replaced by 0 before decoding, so a version of 1 only appears when
  // the decoder stores it.
  st.Version = 0;
  std::string enabled_at;
  GoDecoder d(*doc, "PersistedState");
  d.Field("version", st.Version)
      .Object("savedState",
              [&](GoDecoder& s) {
                // Decoding into a local optional means the state's list is replaced only when the
                // decoder produced a list.
                std::optional<std::vector<InterfaceProxy>> list;
                s.ObjectList<InterfaceProxy>("interfaces", list, [](GoDecoder& i, InterfaceProxy& p) {
                  i.Field("name", p.Interface);
                  DecodeAddr(i, "http", p.HTTP);
                  DecodeAddr(i, "https", p.HTTPS);
                  DecodeAddr(i, "socks", p.SOCKS);
                  i.Field("bypass", p.Bypass).Field("mode", p.Mode);
                });
                if (list) st.State.Interfaces = std::move(*list);
                // The timestamp is kept as text and parsed only after all fields are decoded, so a
                // decode error is reported before a time error.
                s.Field("enabledAt", enabled_at);
              })
      .Field("proxyHost", st.ProxyHost)
      .Field("proxyPort", st.ProxyPort);
  if (!d.ok()) return std::unexpected(d.error());
  // An empty or absent enabledAt leaves EnabledAt at its default value.
  if (!enabled_at.empty()) {
    auto t = ParseRFC3339(enabled_at);
    if (!t) return std::unexpected(t.error());
    st.State.EnabledAt = *t;
  }
  return st;
}

Status StateManager::Save(const PersistedState& s) {
  // The parent directory is made first. If that fails, the function returns before anything is
  // written.
  if (auto st = MkdirAll(DirName(path_), 0755); !st) return st;
  return WriteFileAtomic(path_, DumpJSON(ToJSON(s), 2), 0600);
}

Result<std::optional<PersistedState>> StateManager::Load() {
  auto text = ReadFile(path_);
  if (!text) {
    // A missing file is not an error: it means nothing is waiting to be restored.
    if (IsNotExist(text.error())) return std::optional<PersistedState>();
    return std::unexpected(text.error());
  }
  auto st = PersistedStateFromJSON(*text);
  if (!st) return std::unexpected(st.error());
  return std::optional<PersistedState>(std::move(*st));
}

void StateManager::Clear() { std::remove(path_.c_str()); }

bool StateManager::HasPendingRecovery() const {
  struct stat sb;
  // Only existence counts and the content is never read, so a corrupt file still reports pending
  // recovery while Load fails on it.
  return ::stat(path_.c_str(), &sb) == 0;
}

std::shared_ptr<StateManager> NewStateManager(std::string path) {
  return std::make_shared<StateManager>(std::move(path));
}

}  // namespace vantrel::sysproxy
