/*
 * Adapts the FavoritesStore to JSON endpoints for pinned hosts and saved requests. Bodies are
 * decoded by BindJSON, which itself answers 400 when a field has the wrong type or a required one
 * is empty. Every store error becomes a 500 carrying the store's message. AddSaved also reads the
 * capture Store so that a saved request is built from a recorded exchange. RegisterFavoritesRoutes
 * shares one handler across all seven routes.
 */
#include "api/handlers.h"
#include "api/router.h"
#include "capture/favorites.h"
#include "capture/store.h"

namespace vantrel::api {

namespace {

// Works for both pins and saved entries, since each item is converted by the matching
// capture::ToJSON overload.
template <class T>
OrderedJson ListJSON(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list encode as [] rather than null.
  OrderedJson a = OrderedJson::array();
  for (const auto& i : items) a.push_back(capture::ToJSON(i));
  return a;
}

}  // namespace

void FavoritesHandler::ListPins(const Request&, Response& res) {
  OrderedJson j = OrderedJson::object();
  j["data"] = ListJSON(favorites_->ListPins());
  res.JSON(200, j);
}

void FavoritesHandler::AddPin(const Request& req, Response& res) {
  std::string host;
  // "Host" is the field name shown in the validation message; an empty or missing host is refused.
  if (!BindJSON(req, res, "AddPinRequest", [&](GoDecoder& d) { d.Field("host", host); },
                [&] { return std::vector<RequiredField>{{"Host", host.empty()}}; }))
    return;
  if (auto st = favorites_->AddPin(host); !st) {
    res.Error(500, st.error().message);
    return;
  }
  res.JSON(200, Json{{"status", "pinned"}, {"host", host}});
}

void FavoritesHandler::RemovePin(const Request& req, Response& res) {
  // The host comes straight from the path, and whether it was pinned at all is left to the store.
  std::string host = req.Param("host");
  if (auto st = favorites_->RemovePin(host); !st) {
    res.Error(500, st.error().message);
    return;
  }
  res.JSON(200, Json{{"status", "unpinned"}, {"host", host}});
}

void FavoritesHandler::ListSaved(const Request&, Response& res) {
  OrderedJson j = OrderedJson::object();
  j["data"] = ListJSON(favorites_->ListSaved());
  res.JSON(200, j);
}

void FavoritesHandler::AddSaved(const Request& req, Response& res) {
  std::string capture_id, name;
  if (!BindJSON(
          req, res, "AddSavedRequest",
          [&](GoDecoder& d) { d.Field("capture_id", capture_id).Field("name", name); },
          [&] { return std::vector<RequiredField>{{"CaptureID", capture_id.empty()}}; }))
    return;
  auto rec = store_->Get(capture_id);
  if (!rec) {
    res.Error(404, "capture not found");
    return;
  }
  // Without a name, one is built from the capture, e.g. "GET /api/users".
  if (name.empty()) name = (*rec)->method + " " + (*rec)->path;
  Status saved;
  // The store reports through the out-parameter; entry is only sent after that status shows
  // success.
  auto entry = favorites_->AddSaved(name, **rec, &saved);
  if (!saved) {
    res.Error(500, saved.error().message);
    return;
  }
  res.JSON(200, capture::ToJSON(entry));
}

void FavoritesHandler::RemoveSaved(const Request& req, Response& res) {
  if (auto st = favorites_->RemoveSaved(req.Param("id")); !st) {
    res.Error(500, st.error().message);
    return;
  }
  res.JSON(200, Json{{"status", "removed"}});
}

void FavoritesHandler::UpdateSaved(const Request& req, Response& res) {
  std::string name;
  // An empty or missing name is refused before the store is touched.
  if (!BindJSON(req, res, "UpdateSavedRequest", [&](GoDecoder& d) { d.Field("name", name); },
                [&] { return std::vector<RequiredField>{{"Name", name.empty()}}; }))
    return;
  if (auto st = favorites_->UpdateSaved(req.Param("id"), name); !st) {
    res.Error(500, st.error().message);
    return;
  }
  res.JSON(200, Json{{"status", "updated"}});
}

void RegisterFavoritesRoutes(RouteGroup& v1, const Dependencies& deps) {
  if (!deps.FavoritesStore || !deps.Store) return;
  auto fav = std::make_shared<FavoritesHandler>(deps.FavoritesStore, deps.Store);
  v1.GET("/pins", Bind(fav, &FavoritesHandler::ListPins));
  v1.POST("/pins", Bind(fav, &FavoritesHandler::AddPin));
  v1.DELETE("/pins/:host", Bind(fav, &FavoritesHandler::RemovePin));
  v1.GET("/saved-requests", Bind(fav, &FavoritesHandler::ListSaved));
  v1.POST("/saved-requests", Bind(fav, &FavoritesHandler::AddSaved));
  v1.DELETE("/saved-requests/:id", Bind(fav, &FavoritesHandler::RemoveSaved));
  v1.PUT("/saved-requests/:id", Bind(fav, &FavoritesHandler::UpdateSaved));
}

}  // namespace vantrel::api
