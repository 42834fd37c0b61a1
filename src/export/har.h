#pragma once
// HTTP Archive 1.2 documents from captured exchanges.

#include <string>
#include <vector>

#include "capture/record.h"
#include "core/error.h"
#include "core/json.h"

namespace vantrel::exporter {

// The whole document (two-space indentation, HTML-safe escaping, invalid UTF-8
// as U+FFFD). Entries follow the order of `records`.
Result<std::string> ToHAR(const std::vector<capture::RecordPtr>& records);

// One `log.entries` element; `now` stands in for a zero timestamp.
OrderedJson recordToHAREntry(const capture::CaptureRecord& r, TimePoint now);

// One {"name","value"} pair per stored header value.
OrderedJson headersToHAR(const capture::PackedHeaders& headers);

}  // namespace vantrel::exporter
