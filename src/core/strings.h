#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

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
