#pragma once
#include <string_view>

namespace vantrel::capture {

// Case-sensitive wildcard match: "*" alone matches everything; each "*" that
// has text before it in the pattern stands for at least one character; a
// trailing "*" may match nothing; first occurrences, no backtracking.
bool MatchWildcard(std::string_view pattern, std::string_view value);

}  // namespace vantrel::capture
