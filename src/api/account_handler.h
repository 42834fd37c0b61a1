#pragma once
// GET /api/v1/account/update/check: asks the maker's update service whether a
// newer version exists and answers with its UpdateResult unchanged.

#include <memory>

#include "api/http.h"

namespace vantrel::ovauth {
class Service;
}

namespace vantrel::api {

struct Dependencies;

class AccountHandler {
 public:
  explicit AccountHandler(std::shared_ptr<ovauth::Service> service) : service_(std::move(service)) {}
  // Query platform and version are passed on as received (missing: empty).
  // 200 with the result, or 500 {"error": <message>}.
  void CheckUpdate(const Request& req, Response& res);

 private:
  std::shared_ptr<ovauth::Service> service_;
};

// Registers the route when deps.OVAuth is set.
void RegisterAccountRoutes(RouteGroup& v1, const Dependencies& deps);

}  // namespace vantrel::api
