#pragma once
// GET /app-icon?name=<process name>&pid=<process ID>: the application's icon
// as a PNG, cacheable for a day.

#include <memory>

#include "api/http.h"

namespace vantrel::appicon {
class Service;
}

namespace vantrel::api {

class AppIconHandler {
 public:
  explicit AppIconHandler(std::shared_ptr<appicon::Service> icons) : icons_(std::move(icons)) {}
  void GetIcon(const Request&, Response&);

 private:
  std::shared_ptr<appicon::Service> icons_;
};

// The pid parameter: a positive decimal that fits an int, else 0.
int ParseIconPID(std::string_view text);

}  // namespace vantrel::api
