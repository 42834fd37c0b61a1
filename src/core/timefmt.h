#pragma once
// Time formats used in records, logs and exports.

#include <chrono>
#include <string>

namespace vantrel {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// RFC 3339 with fractional seconds (trailing zeros trimmed, none when zero) and
// the local zone offset ("Z" when local time is UTC), like Go's RFC3339Nano.
std::string FormatRFC3339Nano(TimePoint t);
// The same in UTC with a "Z" suffix.
std::string FormatRFC3339NanoUTC(TimePoint t);
// "2026-08-01 14:58:09.123" in local time.
std::string FormatLogTime(TimePoint t);
// Go's time.Duration String(): "1.5ms", "2s", "1m30s", "0s".
std::string FormatGoDuration(std::chrono::nanoseconds d);

}  // namespace vantrel
