/*
 * Checks a value against a pattern by splitting it at each star into pieces that must be found in
 * the value in order, each one searched for after the previous piece's match.
 */
#include "capture/wildcard.h"

namespace vantrel::capture {

bool MatchWildcard(std::string_view pattern, std::string_view value) {
  if (pattern.find('*') == std::string_view::npos) return pattern == value;
  if (pattern == "*") return true;
  std::size_t cursor = 0;
  std::size_t start = 0;
  bool first_piece = true;
  // A trailing star leaves start equal to the pattern's size, giving one last empty piece before
  // the loop breaks.
  while (start <= pattern.size()) {
    std::size_t star = pattern.find('*', start);
    std::string_view part = pattern.substr(start, star == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : star - start);
    if (!part.empty()) {
      std::size_t at = value.find(part, cursor);
      if (at == std::string_view::npos) return false;
      if (!first_piece && at == cursor) return false;
      cursor = at + part.size();
    }
    first_piece = false;
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  // Without a trailing star the last match must end at the value's end, e.g. "a*c" against "abc"
  // leaves cursor 3.
  return pattern.back() == '*' || cursor == value.size();
}

}  // namespace vantrel::capture
