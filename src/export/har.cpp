/*
 * Builds HTTP Archive 1.2 JSON from captured records. ToHAR walks the records and turns each
 * non-null one into an entry through recordToHAREntry, which uses headersToHAR for both header
 * lists and FirstValue for the MIME types. ToHAR then wraps the entries in a log object with fixed
 * creator and version fields. The tree is serialised once at the end, so a serialisation failure
 * yields an error result, never a partial document.
 */
#include "export/har.h"

#include <exception>

#include "core/timefmt.h"

namespace vantrel::exporter {

namespace {

// Only the first value counts when a header repeats; a missing header gives an empty string, so
// the mimeType fields are always present.
std::string FirstValue(const capture::PackedHeaders& h, std::string_view name) {
  auto values = capture::HeaderValues(h, name);
  return values.empty() ? std::string() : std::string(values.front());
}

}  // namespace

// Pairs keep their stored order and repeated names stay separate entries.
OrderedJson headersToHAR(const capture::PackedHeaders& headers) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [name, value] : headers) {
    OrderedJson pair = OrderedJson::object();
    pair["name"] = name;
    pair["value"] = value;
    out.push_back(std::move(pair));
  }
  return out;
}

OrderedJson recordToHAREntry(const capture::CaptureRecord& r, TimePoint now) {
  // A record with no protocol is reported as HTTP/1.1, and the request and response share one
  // version.
  const std::string http_version = r.protocol.empty() ? "HTTP/1.1" : r.protocol;

  OrderedJson request = OrderedJson::object();
  request["method"] = r.method;
  request["url"] = r.url;
  request["httpVersion"] = http_version;
  request["headers"] = headersToHAR(r.request_headers);
  request["queryString"] = OrderedJson::array();
  // postData appears only for a non-empty body, so bodyless requests carry no empty postData
  // object.
  if (!r.request_body.empty()) {
    OrderedJson post = OrderedJson::object();
    post["mimeType"] = FirstValue(r.request_headers, "Content-Type");
    post["text"] = r.request_body;
    request["postData"] = std::move(post);
  }
  // HAR uses -1 for an unknown header size.
  request["headersSize"] = -1;
  request["bodySize"] = static_cast<std::int64_t>(r.request_body.size());

  OrderedJson content = OrderedJson::object();
  content["size"] = r.response_size;
  content["mimeType"] = FirstValue(r.response_headers, "Content-Type");
  if (!r.response_body.empty()) content["text"] = r.response_body;

  OrderedJson response = OrderedJson::object();
  response["status"] = r.status_code;
  response["statusText"] = r.status_text;
  response["httpVersion"] = http_version;
  response["headers"] = headersToHAR(r.response_headers);
  response["content"] = std::move(content);
  response["redirectURL"] = "";
  response["headersSize"] = -1;
  // The response body size is the recorded response_size, not the length of the stored text.
  response["bodySize"] = r.response_size;

  // An exchange answered without phase timings (mocks, local files) still
  // shows its whole time, as waiting.
  std::int64_t send = r.timing.request_sent;
  std::int64_t wait = r.timing.waiting_ttfb;
  std::int64_t receive = r.timing.content_download;
  // For example, timings 0/0/0 with duration 250 give wait 250. A single non-zero phase keeps all
  // three phases as recorded.
  if (send == 0 && wait == 0 && receive == 0 && r.duration > 0) wait = r.duration;
  OrderedJson timings = OrderedJson::object();
  timings["send"] = send;
  timings["wait"] = wait;
  timings["receive"] = receive;

  OrderedJson entry = OrderedJson::object();
  entry["startedDateTime"] =
      FormatRFC3339NanoUTC(r.timestamp == TimePoint{} ? now : r.timestamp);
  entry["time"] = r.duration;
  entry["request"] = std::move(request);
  entry["response"] = std::move(response);
  entry["timings"] = std::move(timings);
  return entry;
}

Result<std::string> ToHAR(const std::vector<capture::RecordPtr>& records) {
  // One clock reading serves every entry, so all records without a timestamp share one
  // startedDateTime.
  const TimePoint now = Clock::now();
  OrderedJson entries = OrderedJson::array();
  for (const auto& r : records) {
    if (r) entries.push_back(recordToHAREntry(*r, now));
  }
  OrderedJson creator = OrderedJson::object();
  creator["name"] = "Vantrel";
  creator["version"] = "1.0";
  OrderedJson log = OrderedJson::object();
  log["version"] = "1.2";
  log["creator"] = std::move(creator);
  log["entries"] = std::move(entries);
  OrderedJson doc = OrderedJson::object();
  doc["log"] = std::move(log);
  // Exceptions from serialisation are turned into a failed Result.
  try {
    return DumpJSON(doc, 2);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace vantrel::exporter
