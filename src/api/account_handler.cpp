/*
 * Passes the query's platform and version to the OVAuth client's update check and answers with its
 * result as JSON, or 500 with its error message; the route exists only when an OVAuth service is
 * given.
 */
#include "api/account_handler.h"

#include "api/handlers.h"
#include "api/router.h"
#include "ovauth/ovauth.h"

namespace vantrel::api {

void AccountHandler::CheckUpdate(const Request& req, Response& res) {
  auto result = service_->client().CheckUpdate(req.Query("platform"), req.Query("version"));
  if (!result) {
    res.Error(500, result.error().message);
    return;
  }
  res.JSON(200, ovauth::ToJSON(*result));
}

void RegisterAccountRoutes(RouteGroup& v1, const Dependencies& deps) {
  if (!deps.OVAuth) return;
  auto h = std::make_shared<AccountHandler>(deps.OVAuth);
  v1.GET("/account/update/check", Bind(h, &AccountHandler::CheckUpdate));
}

}  // namespace vantrel::api
