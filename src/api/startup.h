#pragma once
// Start-up steps of the control API, as calls from main:
//
//   auto favorites = api::OpenFavoritesAtStartup(cfg.data_dir, kLog);   // step 8
//   if (!favorites) return 1;
//   auto hub = api::NewWSHub();                                          // step 10
//   auto proxy = proxy::BuildAtStartup(..., api::CaptureBroadcaster(hub), kLog);
//   api::Dependencies deps{...};                                         // step 18
//   auto routes = api::NewRouter(deps);
//
// At shutdown close the hub's clients with the server: server->Close(); hub->CloseAll().

#include <memory>
#include <string>

#include "api/router.h"
#include "api/ws_hub.h"
#include "capture/favorites.h"
#include "core/error.h"

namespace vantrel::logger {
class Logger;
}

namespace vantrel::api {

// Opens favorites.json in data_dir. On failure logs "failed to load favorites"
// with `err` through log and returns the error: the program then exits with
// status 1, and the damaged file is left as it is.
Result<std::shared_ptr<capture::FavoritesStore>> OpenFavoritesAtStartup(const std::string& data_dir,
                                                                        const logger::Logger& log);

}  // namespace vantrel::api
