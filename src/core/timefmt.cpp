/*
 * Turns time points and durations into text: Format serves both RFC 3339 functions in local time
 * or UTC, FormatLogTime writes a millisecond stamp without a zone, and FormatGoDuration uses
 * FracString to write the largest fitting units.
 */
#include "core/timefmt.h"

#include <cstdio>
#include <ctime>

namespace vantrel {

namespace {

std::string Format(TimePoint t, bool utc) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t frac = ns_total % 1'000'000'000;
  // Floors instants before the epoch: ns_total -1 gives secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  // Nine digits are printed then trimmed, so 500000000 ns becomes ".5"; a zero fraction prints
  // nothing.
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // tm_gmtoff counts seconds east of UTC: 19800 prints +05:30; leftover seconds are dropped.
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return Format(t, false); }
std::string FormatRFC3339NanoUTC(TimePoint t) { return Format(t, true); }

std::string FormatLogTime(TimePoint t) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(ms_total / 1000);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms_total % 1000));
  return buf;
}

namespace {
// Writes v/10^prec with trailing zeros (and a bare '.') trimmed.
std::string FracString(std::uint64_t v, int prec) {
  // v=1050, prec=3 gives "1" and fraction 50, padded to "050" and trimmed to "05": "1.05".
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac) {
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<std::size_t>(prec) - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}
}  // namespace

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // -(ns+1) avoids negating INT64_MIN; the +1 is added as unsigned, so every magnitude is exact.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  // 999 gives "999ns" and 1500000 gives "1.5ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = FracString(u, 3) + "\xC2\xB5s";
    else out = FracString(u, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL;
    std::uint64_t frac = u % 1'000'000'000ULL;
    // Hours and minutes appear only from the largest nonzero one: 5400.5 s gives "1h30m0.5s", 3600
    // s gives "1h0m0s".
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = FracString(s * 1'000'000'000ULL + frac, 9) + "s";
    if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace vantrel
