#include "capture/wildcard.h"

#include <gtest/gtest.h>

namespace vantrel::capture {
namespace {

struct Case {
  const char* pattern;
  const char* value;
  bool want;
};

TEST(MatchWildcard, Table) {
  const Case cases[] = {
      // no star: identity only, case-sensitive
      {"example.com", "example.com", true},
      {"example.com", "Example.com", false},
      {"example.com", "example.com.au", false},
      {"", "", true},
      {"", "a", false},
      // lone star matches everything, also the empty value
      {"*", "", true},
      {"*", "anything/at.all", true},
      // leading star stands for at least one character
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", false},
      // first piece need not stand at the start of the value
      {"api.*", "api.example.com", true},
      {"api.*", "myapi.example.com", true},
      {"api.*", "api.", true},
      {"api.*", "api", false},
      // first occurrence, no backtracking
      {"*.com", "a.com.com", false},
      {"*.com", "a.com", true},
      // interior star needs at least one character
      {"a*c", "abc", true},
      {"a*c", "ac", false},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      // trailing star may match nothing; "*" crosses slashes
      {"example.com/*", "example.com/", true},
      {"example.com/*", "example.com/x/y", true},
      {"example.com/*", "example.com", false},
      // consecutive stars are empty parts and are skipped
      {"a**c", "abc", true},
      {"*a*", "a", false},
      {"*a*", "ba", true},
      {"*a*", "bab", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchWildcard(c.pattern, c.value), c.want)
        << "pattern=" << c.pattern << " value=" << c.value;
}

}  // namespace
}  // namespace vantrel::capture
