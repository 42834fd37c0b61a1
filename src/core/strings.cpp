/*
 * Implements the shared text helpers: ASCII-only case folding, splitting, trimming and joining,
 * Go-style quoting, UTF-8 checking and repair, and host and port handling. The quoting and UTF-8
 * functions walk the input with DecodeUTF8Rune, which returns 0 for a byte that starts no valid
 * sequence; each caller then handles that single byte and moves one byte on. StripPort is built on
 * SplitHostPort, and only ParsePort checks port text.
 */
#include "core/strings.h"
#include "core/port.h"

#include <cstdint>
#include <cstdio>

namespace vantrel {

// Only A to Z change; bytes of 0x80 and above, UTF-8 sequences included, are copied as is.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

static inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// ASCII-only: a length mismatch fails at once, and non-ASCII bytes must be identical to match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Only the haystack is folded, so lower_needle must already be lowercase: an uppercase letter in
// it never equals a folded byte. "Content-Type" contains "type", matched from index 8.
bool ContainsFold(std::string_view haystack, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  if (lower_needle.size() > haystack.size()) return false;
  const std::size_t last = haystack.size() - lower_needle.size();
  const char first = lower_needle[0];
  for (std::size_t i = 0; i <= last; ++i) {
    if (LowerAscii(haystack[i]) != first) continue;
    std::size_t k = 1;
    while (k < lower_needle.size() && LowerAscii(haystack[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return true;
  }
  return false;
}

// Always returns at least one element: "" gives {""}, "a,,b" gives {"a", "", "b"}, and a trailing
// separator adds a trailing empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Trims ASCII whitespace only and returns a view into s, so the result must not outlive the
// caller's text.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {

// Rough equivalent of Go's unicode.IsPrint for the runes that matter in
// headers and bodies: control characters, separators other than space,
// surrogates, private use and non-characters are not printable.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen (format)
  if (r == 0x2028 || r == 0x2029) return false;
  if (r == 0xA0 || r == 0x1680 || r == 0x202F || r == 0x205F || r == 0x3000) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces other than ' ' and format runes
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use
  return true;
}

// Expects a valid rune such as DecodeUTF8Rune yields; U+00E9 becomes 0xC3 0xA9.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string GoQuote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = DecodeUTF8Rune(s, i, r);
    // A byte that starts no valid sequence is written as \xNN and only it is consumed, so a lone
    // 0xFF gives \xff and decoding resumes at the next byte.
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    i += n;
    // Named escapes are tested before printability, so a tab comes out as \t, not \x09.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (IsPrintRune(r) || r == ' ') {
      AppendUTF8(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
  out += '"';
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    std::size_t n = DecodeUTF8Rune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  // Valid input is copied unchanged; the rebuilding loop runs only when repair is needed.
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = DecodeUTF8Rune(s, i, r);
    if (n == 0) {
      // Each invalid byte becomes one U+FFFD: a string ending in the truncated sequence 0xE2 0x82
      // gets two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.empty()) return false;
  // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" without a port fails, while an empty
  // port after the colon is accepted.
  if (hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    host = std::string(hp.substr(1, end - 1));
    port = std::string(hp.substr(end + 2));
    // Text after the bracket may hold no further ':' or ']', which rejects "[a]:1:2".
    return port.find(':') == std::string::npos && port.find(']') == std::string::npos;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  // Without brackets exactly one colon is allowed, so "::1" fails and StripPort returns it
  // unchanged.
  if (hp.find(':') != colon) return false;  // too many colons
  if (hp.find('[') != std::string_view::npos || hp.find(']') != std::string_view::npos)
    return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  // The bound is checked after each digit, so a long digit string stops before overflowing; "0080"
  // gives 80, while "65536" fails on its last digit.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  // Zero is rejected only after the loop, so "0" and "000" fail.
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// "example.com:443" gives "example.com" and "[::1]:80" gives "::1"; text that does not split comes
// back as is.
std::string StripPort(std::string_view hostport) {
  std::string host, port;
  if (SplitHostPort(hostport, host, port)) return host;
  return std::string(hostport);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A host containing ':' is bracketed, so ("::1", "443") gives "[::1]:443"; the port is not
  // checked.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace vantrel
