/*
 * Serves icons by name, with an optional pid: no name gives 400, an empty icon 404, otherwise a
 * PNG cacheable for a day.
 */
#include "api/appicon_handler.h"

#include <charconv>

#include "appicon/appicon.h"

namespace vantrel::api {

int ParseIconPID(std::string_view text) {
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Text like "", "12a" or "-3" yields 0, as does overflow; "42" yields 42.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid < 0) return 0;
  return pid;
}

void AppIconHandler::GetIcon(const Request& req, Response& res) {
  std::string name = req.Query("name");
  if (name.empty()) {
    res.Status(400);
    return;
  }
  std::string icon = icons_->GetIcon(name, ParseIconPID(req.Query("pid")));
  if (icon.empty()) {
    res.Status(404);
    return;
  }
  res.SetHeader("Cache-Control", "public, max-age=86400");
  res.Data(200, "image/png", std::move(icon));
}

}  // namespace vantrel::api
