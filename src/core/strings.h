#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Length of the valid UTF-8 sequence starting at s[i], with its rune in r;
// 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included). Inline: JSON encoders call it per byte run.
inline std::size_t DecodeUTF8Rune(std::string_view s, std::size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool ContainsFold(std::string_view haystack, std::string_view lower_needle);
std::vector<std::string> Split(std::string_view s, char sep);
std::string_view TrimSpace(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Go's %q form of a string: double-quoted, \a \b \f \n \r \t \v \\ \", \xNN for
// bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes,
// printable Unicode as is.
std::string GoQuote(std::string_view s);

// Replaces invalid UTF-8 sequences by U+FFFD, as Go's JSON encoder does.
std::string SanitizeUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Splits "host:port" / "[v6]:port". Fails (returns false) like Go's
// net.SplitHostPort when there is no port or the brackets are wrong.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// host part when the text splits into host and port, else the text unchanged.
std::string StripPort(std::string_view hostport);
// "host:port", bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vantrel
