#pragma once
// Text that repeats a captured request elsewhere: a cURL command, a REST-client
// request file, or a small Go, Python (requests) or JavaScript (fetch) program.
// Every generator is a pure function of the request's method, URL, headers and
// body, so the same record always gives the same text.

#include <string>
#include <string_view>
#include <vector>

#include "capture/record.h"
#include "core/error.h"

namespace vantrel::exporter {

// "go", "python", "javascript"/"js", "curl", "rest-client", in any letter case.
Result<std::string> ToCode(const capture::CaptureRecord& r, std::string_view language);

std::string ToGo(const capture::CaptureRecord& r);
std::string ToPython(const capture::CaptureRecord& r);
std::string ToJavaScript(const capture::CaptureRecord& r);
std::string ToRestClient(const capture::CaptureRecord& r);
// One shell command line, without a trailing line feed, that no record content
// can end early or have the shell expand.
std::string ToCurl(const capture::CaptureRecord& r);

// The records in their JSON form, indented by two spaces; no records -> "null".
Result<std::string> ToJSON(const std::vector<capture::RecordPtr>& records);

// Distinct header names in ascending byte order.
std::vector<std::string> sortedHeaderNames(const capture::PackedHeaders& headers);

// Shell words: "..." with \ " $ ` escaped, and '...' with ' written as '\''.
std::string ShellDoubleQuote(std::string_view s);
std::string ShellSingleQuote(std::string_view s);

}  // namespace vantrel::exporter
