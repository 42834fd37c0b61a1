#pragma once
// POST /export: captures as a HAR document, cURL commands or JSON.

#include <memory>

#include "api/http.h"

namespace vantrel::capture {
class Store;
}

namespace vantrel::api {

class ExportHandler {
 public:
  explicit ExportHandler(std::shared_ptr<capture::Store> store) : store_(std::move(store)) {}
  void Export(const Request&, Response&);

 private:
  std::shared_ptr<capture::Store> store_;
};

std::shared_ptr<ExportHandler> NewExportHandler(std::shared_ptr<capture::Store> store);

}  // namespace vantrel::api
