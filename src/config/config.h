#pragma once
// The settings record, its defaults and config.json.
//
// One record is shared by every component. Readers take an immutable snapshot
// (SharedConfig::Get) that stays consistent for as long as they hold it;
// writers change a copy and publish it whole (SharedConfig::Update), so the
// proxy's per-connection reads never see half a change.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vantrel::config {

// Lists that a file may hold as null: nullopt stands for null and is written back as null.
template <class T>
using List = std::optional<std::vector<T>>;

// The items of a list, empty when it is null.
template <class T>
const std::vector<T>& Items(const List<T>& l) {
  static const std::vector<T> kEmpty;
  return l ? *l : kEmpty;
}

struct SSL {
  bool enabled = true;
  List<std::string> include_hosts = std::vector<std::string>{};
  List<std::string> exclude_hosts = std::vector<std::string>{};
  // Intercepted TLS offers HTTP/2 (ALPN "h2" before "http/1.1").
  bool http2 = true;
};

struct Recording {
  bool auto_start = true;
  std::int64_t max_request_body = 10485760;
  std::int64_t max_response_body = 52428800;
  // What held captures may use in all (oldest evicted first); 0 or less: no limit.
  std::int64_t max_store_bytes = 1073741824;
};

struct IPRange {
  std::string from;
  std::string to;
  std::string description;
};

struct RateLimit {
  bool enabled = false;
  int max_requests_per_minute = 0;
  int max_concurrent = 0;
};

struct AccessControl {
  std::string mode = "allow-all";
  List<IPRange> ip_ranges = std::vector<IPRange>{};
  RateLimit rate_limit;
};

struct DNSOverride {
  std::string hostname;
  std::string ip;
};

struct DNS {
  bool spoofing_enabled = false;
  List<DNSOverride> overrides = std::vector<DNSOverride>{};
  bool custom_enabled = false;
  std::string primary;
  std::string secondary;
};

struct SystemProxy {
  bool auto_restore = true;
  List<std::string> bypass =
      std::vector<std::string>{"localhost", "127.0.0.1", "*.local", "169.254/16"};
};

struct Log {
  std::string level = "debug";
  std::string format = "text";
  std::string dir;  // data_dir/logs by default
  int max_size_mb = 50;
  bool console = true;
};

struct UIPreferences {
  std::string theme;
  std::string palette;
};

struct Config {
  int proxy_port = 8888;
  int api_port = 18080;
  std::string data_dir;  // $HOME/.vantrel by default
  SSL ssl;
  Recording recording;
  AccessControl access_control;
  DNS dns;
  SystemProxy system_proxy;
  Log log;
  UIPreferences ui_preferences;
  bool telemetry_enabled = true;

  // data_dir joined with "config.json".
  std::string DefaultPath() const;
  // Writes the record (two-space indentation, keys in record order, no trailing
  // newline, 0644) through a temporary file and a rename; creates the parent 0755.
  Status Save(const std::string& path) const;
};

// A new record with the defaults; home from $HOME (or the password database).
Config Default();
// Reads path ("" = $HOME/.vantrel/config.json). A missing file gives Default()
// and writes nothing; bad JSON or a wrong type is an error.
Result<Config> Load(const std::string& path);

// The record as JSON in its key order, and decoding a document over a record
// (keys matched without regard to case, unknown keys ignored, lists replaced whole).
OrderedJson ToJSON(const Config& c);
Status DecodeOver(Config& c, const Json& doc);

// The shared, live record.
class SharedConfig {
 public:
  explicit SharedConfig(Config c);

  // A consistent snapshot; cheap (one atomic load).
  std::shared_ptr<const Config> Get() const;

  // Applies fn to a copy of the current record and publishes the result.
  // Writers are serialised; nothing is saved.
  void Mutate(const std::function<void(Config&)>& fn);

  // Mutate, then save the new record to its DefaultPath(). A failed save is
  // returned, and the change stays in memory.
  Status Update(const std::function<void(Config&)>& fn);

  // Like Update, but fn may refuse the change: when fn fails, nothing is
  // published or saved and its error is returned with `saved_ok` untouched.
  // On success the save result is returned.
  Status TryUpdate(const std::function<Status(Config&)>& fn, bool* refused = nullptr);

  // Saves the current record to its DefaultPath().
  Status Save();

 private:
  std::atomic<std::shared_ptr<const Config>> current_;
  std::mutex write_mu_;
};

}  // namespace vantrel::config
