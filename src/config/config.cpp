/*
 * Provides the default configuration under the user's home, turns a Config into ordered JSON,
 * decodes JSON back over an existing record, and loads and saves the file. Load starts from
 * Default() and overlays what the file holds, so a missing file or missing keys keep the defaults.
 * SharedConfig publishes immutable snapshots through an atomic shared pointer: Get reads without a
 * lock, while every writer copies the current snapshot under write_mu_, changes the copy and
 * stores it. Update and TryUpdate then save the new snapshot to its own DefaultPath.
 */
#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "core/files.h"

namespace vantrel::config {

namespace {

// HOME wins when set and non-empty; otherwise the password database entry of the real user id is
// used, and when both fail the result is an empty string.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // A service started without HOME still has an entry in the password database.
  struct passwd pw;
  struct passwd* res = nullptr;
  // If the entry does not fit in this buffer, getpwuid_r reports an error and the function falls
  // through to the empty answer.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return "";
}

// A List that tests false is written as null, while one that is present but holds no items becomes
// [], so the two stay distinct in the file.
template <class T>
OrderedJson ListJSON(const List<T>& l, const std::function<OrderedJson(const T&)>& item) {
  if (!l) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const T& v : *l) a.push_back(item(v));
  return a;
}

OrderedJson StringListJSON(const List<std::string>& l) {
  return ListJSON<std::string>(l, [](const std::string& s) { return OrderedJson(s); });
}

}  // namespace

Config Default() {
  Config c;
  // The log directory is nested under the data directory, so both follow HOME.
  c.data_dir = JoinPath(HomeDir(), ".vantrel");
  c.log.dir = JoinPath(c.data_dir, "logs");
  return c;
}

// The path follows data_dir, so a snapshot whose data_dir was changed is saved to that new place.
std::string Config::DefaultPath() const { return JoinPath(data_dir, "config.json"); }

// OrderedJson keeps keys in the order set here, so the saved file always has this layout. Its keys
// are the ones DecodeOver reads, so Save followed by Load gives back the same values.
OrderedJson ToJSON(const Config& c) {
  OrderedJson j;
  j["proxy_port"] = c.proxy_port;
  j["api_port"] = c.api_port;
  j["data_dir"] = c.data_dir;

  OrderedJson ssl;
  ssl["enabled"] = c.ssl.enabled;
  ssl["include_hosts"] = StringListJSON(c.ssl.include_hosts);
  ssl["exclude_hosts"] = StringListJSON(c.ssl.exclude_hosts);
  ssl["http2"] = c.ssl.http2;
  j["ssl"] = std::move(ssl);

  OrderedJson rec;
  rec["auto_start"] = c.recording.auto_start;
  rec["max_request_body"] = c.recording.max_request_body;
  rec["max_response_body"] = c.recording.max_response_body;
  rec["max_store_bytes"] = c.recording.max_store_bytes;
  j["recording"] = std::move(rec);

  OrderedJson ac;
  ac["mode"] = c.access_control.mode;
  ac["ip_ranges"] = ListJSON<IPRange>(c.access_control.ip_ranges, [](const IPRange& r) {
    OrderedJson o;
    o["from"] = r.from;
    o["to"] = r.to;
    o["description"] = r.description;
    return o;
  });
  OrderedJson rl;
  rl["enabled"] = c.access_control.rate_limit.enabled;
  rl["max_requests_per_minute"] = c.access_control.rate_limit.max_requests_per_minute;
  rl["max_concurrent"] = c.access_control.rate_limit.max_concurrent;
  ac["rate_limit"] = std::move(rl);
  j["access_control"] = std::move(ac);

  OrderedJson dns;
  dns["spoofing_enabled"] = c.dns.spoofing_enabled;
  dns["overrides"] = ListJSON<DNSOverride>(c.dns.overrides, [](const DNSOverride& o) {
    OrderedJson x;
    x["hostname"] = o.hostname;
    x["ip"] = o.ip;
    return x;
  });
  dns["custom_enabled"] = c.dns.custom_enabled;
  dns["primary"] = c.dns.primary;
  dns["secondary"] = c.dns.secondary;
  j["dns"] = std::move(dns);

  OrderedJson sp;
  sp["auto_restore"] = c.system_proxy.auto_restore;
  sp["bypass"] = StringListJSON(c.system_proxy.bypass);
  j["system_proxy"] = std::move(sp);

  OrderedJson log;
  log["level"] = c.log.level;
  log["format"] = c.log.format;
  log["dir"] = c.log.dir;
  log["max_size_mb"] = c.log.max_size_mb;
  log["console"] = c.log.console;
  j["log"] = std::move(log);

  OrderedJson ui;
  ui["theme"] = c.ui_preferences.theme;
  ui["palette"] = c.ui_preferences.palette;
  j["ui_preferences"] = std::move(ui);

  j["telemetry_enabled"] = c.telemetry_enabled;
  return j;
}

// Only keys present in doc overwrite fields; every other field of c keeps its value. Error texts
// follow Go's encoding/json wording.
Status DecodeOver(Config& c, const Json& doc) {
  // A top-level null decodes to nothing, as in Go.
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(JSONKindName(doc)) +
                " into Go value of type config.Config");
  }
  // Decode into a copy so that a failure leaves the caller's record as it was.
  Config out = c;
  // Each Field and Object call goes through the decoder, and the chain's outcome is checked once,
  // through d.ok(), after the last field.
  GoDecoder d(doc, "Config");
  d.Field("proxy_port", out.proxy_port)
      .Field("api_port", out.api_port)
      .Field("data_dir", out.data_dir)
      .Object("ssl",
              [&](GoDecoder& s) {
                s.Field("enabled", out.ssl.enabled)
                    .Field("include_hosts", out.ssl.include_hosts)
                    .Field("exclude_hosts", out.ssl.exclude_hosts)
                    .Field("http2", out.ssl.http2);
              })
      .Object("recording",
              [&](GoDecoder& r) {
                r.Field("auto_start", out.recording.auto_start)
                    .Field("max_request_body", out.recording.max_request_body)
                    .Field("max_response_body", out.recording.max_response_body)
                    .Field("max_store_bytes", out.recording.max_store_bytes);
              })
      .Object("access_control",
              [&](GoDecoder& a) {
                a.Field("mode", out.access_control.mode)
                    .ObjectList<IPRange>("ip_ranges", out.access_control.ip_ranges,
                                         [](GoDecoder& e, IPRange& r) {
                                           e.Field("from", r.from)
                                               .Field("to", r.to)
                                               .Field("description", r.description);
                                         })
                    .Object("rate_limit", [&](GoDecoder& rl) {
                      auto& l = out.access_control.rate_limit;
                      rl.Field("enabled", l.enabled)
                          .Field("max_requests_per_minute", l.max_requests_per_minute)
                          .Field("max_concurrent", l.max_concurrent);
                    });
              })
      .Object("dns",
              [&](GoDecoder& n) {
                n.Field("spoofing_enabled", out.dns.spoofing_enabled)
                    .ObjectList<DNSOverride>("overrides", out.dns.overrides,
                                             [](GoDecoder& e, DNSOverride& o) {
                                               e.Field("hostname", o.hostname).Field("ip", o.ip);
                                             })
                    .Field("custom_enabled", out.dns.custom_enabled)
                    .Field("primary", out.dns.primary)
                    .Field("secondary", out.dns.secondary);
              })
      .Object("system_proxy",
              [&](GoDecoder& s) {
                s.Field("auto_restore", out.system_proxy.auto_restore)
                    .Field("bypass", out.system_proxy.bypass);
              })
      .Object("log",
              [&](GoDecoder& l) {
                l.Field("level", out.log.level)
                    .Field("format", out.log.format)
                    .Field("dir", out.log.dir)
                    .Field("max_size_mb", out.log.max_size_mb)
                    .Field("console", out.log.console);
              })
      .Object("ui_preferences",
              [&](GoDecoder& u) {
                u.Field("theme", out.ui_preferences.theme)
                    .Field("palette", out.ui_preferences.palette);
              })
      .Field("telemetry_enabled", out.telemetry_enabled);
  if (!d.ok()) return std::unexpected(d.error());
  // The copy replaces c only on success; any failure above returns before this line with c
  // untouched.
  c = std::move(out);
  return Ok();
}

// An empty path means the default file, which is config.json under the default data directory. A
// missing file is not an error and yields the defaults, but other read, parse or decode errors
// fail. A data_dir inside the file does not change which file was read.
Result<Config> Load(const std::string& path) {
  Config c = Default();
  const std::string file = path.empty() ? c.DefaultPath() : path;
  auto text = ReadFile(file);
  if (!text) {
    if (IsNotExist(text.error())) return c;
    return std::unexpected(text.error());
  }
  auto doc = ParseJSON(*text);
  if (!doc) return std::unexpected(doc.error());
  if (auto st = DecodeOver(c, *doc); !st) return std::unexpected(st.error());
  return c;
}

// Creates the parent directory first, then writes the JSON with two-space indentation through an
// atomic write.
Status Config::Save(const std::string& path) const {
  if (auto st = MkdirAll(DirName(path), 0755); !st) return st;
  return WriteFileAtomic(path, DumpJSON(ToJSON(*this), 2), 0644);
}

// Snapshots are held as const, so one that Get has handed out is never changed afterwards.
SharedConfig::SharedConfig(Config c) : current_(std::make_shared<const Config>(std::move(c))) {}

std::shared_ptr<const Config> SharedConfig::Get() const { return current_.load(); }

// Changes memory only and writes no file; the lock keeps two writers from copying the same
// snapshot and losing one of the changes.
void SharedConfig::Mutate(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(write_mu_);
  auto next = std::make_shared<Config>(*current_.load());
  fn(*next);
  current_.store(std::move(next));
}

Status SharedConfig::Update(const std::function<void(Config&)>& fn) {
  // The lock spans the save too, so files are written in the order changes were made.
  std::lock_guard lock(write_mu_);
  auto next = std::make_shared<Config>(*current_.load());
  fn(*next);
  std::shared_ptr<const Config> published = next;
  // The snapshot is published before the save, so a failed save still leaves the change in effect
  // in memory while the error is returned.
  current_.store(published);
  return published->Save(published->DefaultPath());
}

// If fn fails, nothing is published and refused is set to true. If fn succeeds, refused is false
// even when the save then fails, so the caller can tell a rejected change from a failed write.
Status SharedConfig::TryUpdate(const std::function<Status(Config&)>& fn, bool* refused) {
  std::lock_guard lock(write_mu_);
  auto next = std::make_shared<Config>(*current_.load());
  if (auto st = fn(*next); !st) {
    if (refused) *refused = true;
    return st;
  }
  if (refused) *refused = false;
  std::shared_ptr<const Config> published = next;
  current_.store(published);
  return published->Save(published->DefaultPath());
}

Status SharedConfig::Save() {
  // Takes the write lock, so this save cannot interleave with one made by Update or TryUpdate.
  std::lock_guard lock(write_mu_);
  auto cur = current_.load();
  return cur->Save(cur->DefaultPath());
}

}  // namespace vantrel::config
