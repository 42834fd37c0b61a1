/*
 * Exports captures as a file download in one of three formats. Export decodes the format and an
 * optional id list, then gathers records first: either by id, or by listing the store up to
 * kExportLimit. Only then does it dispatch on the lower-cased format to the HAR, cURL or JSON
 * exporter. An unknown format is therefore refused with 400 only after the gathering, and a store
 * failure while listing answers 500 whatever the format.
 */
#include "api/export_handler.h"

#include "capture/store.h"
#include "core/strings.h"
#include "export/codegen.h"
#include "export/har.h"

namespace vantrel::api {

namespace {

// Without ids, an export takes at most this many records, oldest first.
constexpr int kExportLimit = 10000;

void Attachment(Response& res, std::string_view filename, std::string_view content_type,
                std::string body) {
  // The filename is not quoted; every name passed here is a single word without spaces.
  res.SetHeader("Content-Disposition", "attachment; filename=" + std::string(filename));
  res.Data(200, content_type, std::move(body));
}

}  // namespace

void ExportHandler::Export(const Request& req, Response& res) {
  std::string format;
  std::vector<std::string> ids;
  if (!BindJSON(req, res, "ExportRequest",
                [&](GoDecoder& d) { d.Field("format", format).Field("ids", ids); }))
    return;

  // Records are gathered before the format is looked at.
  std::vector<capture::RecordPtr> records;
  // An empty or absent id list means the whole store.
  if (!ids.empty()) {
    records.reserve(ids.size());
    for (const auto& id : ids) {
      // Unknown ids are skipped; an id given twice is exported twice.
      if (auto r = store_->Get(id)) records.push_back(std::move(*r));
    }
  } else {
    capture::Filter all;
    // Apart from the limit, the filter is left at its defaults, so nothing is filtered out and
    // listing starts at offset 0.
    all.limit = kExportLimit;
    auto listed = store_->List(all);
    if (!listed) {
      res.Error(500, listed.error().message);
      return;
    }
    if (listed->records) records = std::move(*listed->records);
  }

  // The format is matched case-insensitively, so "HAR" works.
  const std::string f = ToLower(format);
  if (f == "har") {
    auto har = exporter::ToHAR(records);
    if (!har) {
      res.Error(500, har.error().message);
      return;
    }
    Attachment(res, "export.har", "application/json", std::move(*har));
  } else if (f == "curl") {
    std::string out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Commands are joined by newlines with none after the last one; zero records give an empty
      // file.
      if (i) out += '\n';
      out += exporter::ToCurl(*records[i]);
    }
    Attachment(res, "export.sh", "text/plain", std::move(out));
  } else if (f == "json") {
    auto json = exporter::ToJSON(records);
    if (!json) {
      res.Error(500, json.error().message);
      return;
    }
    Attachment(res, "vantrel-export.json", "application/json", std::move(*json));
  } else {
    res.Error(400, "unsupported format, use 'har', 'curl', or 'json'");
  }
}

std::shared_ptr<ExportHandler> NewExportHandler(std::shared_ptr<capture::Store> store) {
  return std::make_shared<ExportHandler>(std::move(store));
}

}  // namespace vantrel::api
