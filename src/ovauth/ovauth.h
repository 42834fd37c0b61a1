#pragma once
// The client of the maker's services: the update check. One GET to the
// update service, its answer envelope unwrapped into an UpdateResult.
//
// The service's base URL is chosen per environment at build time (CMake
// cache variables, empty by default) and replaced by VANTREL_SERVICE_URL when
// that is set. Without one, nothing is sent: CheckUpdate fails at once with
// "ovauth: update service not configured". Requests verify the server's
// certificate and honour HTTPS_PROXY, HTTP_PROXY and NO_PROXY.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vantrel::ovauth {

inline constexpr std::string_view kNotConfigured = "ovauth: update service not configured";
// Bodies are read up to this many bytes; the rest is cut off.
inline constexpr std::size_t kMaxBody = 1048576;

// The update check's payload, and the local endpoint's answer.
struct UpdateResult {
  bool has_update = false;
  std::string version;
  std::string download_url;
  std::string changelog;
  bool force_update = false;
  bool operator==(const UpdateResult&) const = default;
};
OrderedJson ToJSON(const UpdateResult& r);

struct ClientOptions {
  // The whole request, answer body included.
  std::chrono::milliseconds timeout{30000};
};

class Client {
 public:
  // base_url: trailing "/" characters are removed; empty means not configured.
  explicit Client(std::string base_url, ClientOptions options = {});

  // GET /v1/update/check?platform=..&product=vantrel&version=.. (blocking; call
  // it from a worker thread, as the API's handlers run).
  Result<UpdateResult> CheckUpdate(const std::string& platform, const std::string& version) const;

  // The body (at most kMaxBody bytes) and HTTP status of GET base_url + path,
  // sent with "Accept: application/json".
  struct Answer {
    std::string body;
    int status = 0;
  };
  Result<Answer> getJSON(const std::string& path) const;

  const std::string& baseURL() const { return base_url_; }

 private:
  std::string base_url_;
  ClientOptions options_;
};

// Unwraps the service's {"code", "msg", "data"} envelope: decodes data into
// the destination (by `decode`) when the status is 200 and code is 0. The
// JSON follows the program's decoding rules (keys matched without regard to
// case, wrong types are errors, invalid UTF-8 becomes U+FFFD).
Status decodeEnvelope(std::string_view body, int status,
                      const std::function<Status(const Json& data)>& decode);
// decode for an UpdateResult ("null" leaves it at its zero values).
Status DecodeUpdateResult(const Json& data, UpdateResult& out);

// "platform=..&product=vantrel&version=..", each value escaped as a query component.
std::string UpdateQuery(const std::string& platform, const std::string& version);

// What start-up builds and the API handler holds.
class Service {
 public:
  explicit Service(std::string base_url, ClientOptions options = {})
      : client_(std::move(base_url), options) {}
  const Client& client() const { return client_; }

 private:
  Client client_;
};

std::shared_ptr<Service> NewService(std::string base_url, ClientOptions options = {});
// The base URL built in for env ("production", "testing" or "development";
// anything else counts as "production"), or VANTREL_SERVICE_URL when set.
// getenv is injectable for tests.
std::string BaseURLForEnv(std::string_view env,
                          const std::function<const char*(const char*)>& getenv_fn = nullptr);
std::shared_ptr<Service> NewServiceForEnv(std::string_view env);

}  // namespace vantrel::ovauth
