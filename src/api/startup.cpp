/*
 * Opens the favorites store under the data directory at start-up, logs a load failure, and hands
 * the result back to the caller unchanged.
 */
#include "api/startup.h"

#include "core/files.h"
#include "logger/logger.h"

namespace vantrel::api {

Result<std::shared_ptr<capture::FavoritesStore>> OpenFavoritesAtStartup(const std::string& data_dir,
                                                                        const logger::Logger& log) {
  auto fav = capture::NewFavoritesStore(JoinPath(data_dir, "favorites.json"));
  if (!fav) log.Error("failed to load favorites", "err", fav.error());
  return fav;
}

}  // namespace vantrel::api
