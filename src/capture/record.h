#pragma once
// One captured exchange or CONNECT tunnel. Records are built completely, then
// added to the store and never changed again; everyone shares them as
// RecordPtr (shared_ptr<const CaptureRecord>) without copying.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/body.h"
#include "capture/compact.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace vantrel::capture {

// Header tables (Headers while built, PackedHeaders in a record) are written to
// JSON as an object whose names are in ascending byte order, each with its
// values in stored order.

// Values of one header name, exact-name match, in stored order.
std::vector<std::string_view> HeaderValues(const Headers& h, std::string_view name);
std::vector<std::string_view> HeaderValues(const PackedHeaders& h, std::string_view name);

struct TimingInfo {
  std::int64_t dns_lookup = 0;
  std::int64_t tcp_connect = 0;
  std::int64_t tls_handshake = 0;
  std::int64_t request_sent = 0;
  std::int64_t waiting_ttfb = 0;
  std::int64_t content_download = 0;
};

// Laid out for size: sixteen thousand of these hold a gigabyte of 64 KiB
// exchanges, and every byte here is paid once per record.
struct CaptureRecord {
  RecordId id;
  bool tls = false;
  bool is_tunnel = false;  // omitted when false
  int status_code = 0;
  SharedText session_id;
  std::int64_t sequence = 0;
  TimePoint timestamp{};
  std::string method;
  std::string url;
  std::string host;
  std::string path;
  std::string protocol;
  PackedHeaders request_headers;
  Body request_body;              // raw bytes; omitted from JSON when empty
  std::int64_t request_size = 0;  // declared length; -1 chunked; 0 no body
  std::string status_text;
  PackedHeaders response_headers;
  PackedHeaders response_trailers;  // HTTP/2 trailers (gRPC's status); omitted when empty
  Body response_body;               // raw bytes; omitted when empty
  std::int64_t response_size = 0;
  TimingInfo timing;
  std::int64_t duration = 0;  // ms
  std::string remote_addr;
  StringList matched_rules;  // omitted when empty
  StringList tags;           // omitted when empty
  std::string process_name;  // omitted when empty
  int process_id = 0;        // omitted when 0
};

using RecordPtr = std::shared_ptr<const CaptureRecord>;

// The record's JSON form (keys in the order id, session_id, sequence,
// timestamp, method, url, host, path, protocol, request_headers, request_body,
// request_size, status_code, status_text, response_headers, response_trailers,
// response_body, response_size, timing, duration, remote_addr, tls,
// matched_rules, tags, process_name, process_id, is_tunnel; bodies as text
// with invalid UTF-8 as U+FFFD; times RFC 3339 with local offset).
OrderedJson ToJSON(const CaptureRecord& r);
// The same, encoded compactly (the hot path of every broadcast and API list).
std::string EncodeJSON(const CaptureRecord& r);
// Appends the compact encoding to out; with bodies false, as if both bodies
// were empty (a list's form, a tenth of the bytes).
void AppendJSON(std::string& out, const CaptureRecord& r, bool bodies = true);

TimingInfo TimingFromJSON(const Json& j);

// Memory a held record costs: the heap bytes of the record with its
// shared_ptr control block, of its strings beyond what fits inside them and
// of its tables, as the allocator hands them out (each block with its header,
// rounded up); the mapped bytes its bodies pin; and the store's entry for it.
// The unit of the store's memory budget.
std::size_t RecordBytes(const CaptureRecord& r);

}  // namespace vantrel::capture
