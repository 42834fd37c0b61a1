/*
 * Tests the helpers that turn a host into a wildcard pattern and edit the include list, exclude
 * list and enabled flag of config::SSL. Pattern matching and removal ignore case. EnableHost and
 * DisableHost trim and lowercase the host, edit the lists and return the pattern they acted on.
 * SetHosts stores both lists without normalising them.
 */
#include <gtest/gtest.h>

#include "sslhosts/ssl_hosts.h"

namespace vantrel::sslhosts {
namespace {

using Strings = std::vector<std::string>;

// A host of three or more labels has its first label replaced by "*". Shorter hosts, and the empty
// string, come back unchanged. An IPv4 address is split into labels like any other host.
TEST(SSLHostsTest, SmartHostPattern) {
  const struct {
    std::string host, want;
  } cases[] = {
      {"api.example.com", "*.example.com"}, {"a.b.example.com", "*.b.example.com"},
      {"example.com", "example.com"},       {"localhost", "localhost"},
      {"192.168.1.10", "*.168.1.10"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(smartHostPattern(c.host), c.want) << c.host;
}

TEST(SSLHostsTest, CoveredAndRemoveIgnoreCase) {
  EXPECT_TRUE(isHostCovered("Shop.Example.com", {"other.org", "*.EXAMPLE.com"}));
  EXPECT_FALSE(isHostCovered("example.com", {"*.example.com"}));  // the bare domain is not a sibling
  EXPECT_TRUE(isHostCovered("anything", {"*"}));
  EXPECT_FALSE(isHostCovered("a.com", {}));

  // Removal matches in any letter case, so "A.com" and "a.com" both go. Items that match nothing,
  // like "b.com", keep their order.
  EXPECT_EQ(removeMatching({"A.com", "b.com", "*.Example.com", "a.com"}, {"a.com", "*.example.COM"}),
            (Strings{"b.com"}));
  EXPECT_EQ(removeMatching({}, {"a.com"}), Strings{});
}

// config::List is built here from either std::nullopt or a vector. An unset list and an empty one
// are therefore distinct states, and the expectations tell them apart.
struct Lists {
  config::List<std::string> include, exclude;
  bool enabled;
};

config::SSL Make(const Lists& l) {
  config::SSL s;
  s.include_hosts = l.include;
  s.exclude_hosts = l.exclude;
  s.enabled = l.enabled;
  return s;
}

void ExpectLists(const config::SSL& s, const Lists& want) {
  EXPECT_EQ(s.include_hosts, want.include);
  EXPECT_EQ(s.exclude_hosts, want.exclude);
  EXPECT_EQ(s.enabled, want.enabled);
}

// In the first case EnableHost trims and lowercases "  API.Example.com " to "*.example.com". It
// turns interception on and also gives the unset exclude list an empty value.
TEST(SSLHostsTest, EnableHost) {
  const struct {
    std::string host;
    Lists before, after;
    std::string pattern;
  } cases[] = {
      {"  API.Example.com ", {Strings{}, Strings{}, false},
       {Strings{"*.example.com"}, Strings{}, true}, "*.example.com"},
      {"a.b.example.com", {Strings{}, Strings{}, false},
       {Strings{"*.b.example.com"}, Strings{}, true}, "*.b.example.com"},
      {"localhost", {std::nullopt, std::nullopt, false},
       {Strings{"localhost"}, Strings{}, true}, "localhost"},
      // Already covered: nothing added, but the host and its pattern leave the excludes.
      {"shop.example.com",
       {Strings{"*.example.com"}, Strings{"shop.example.com", "x.org", "*.EXAMPLE.com"}, false},
       {Strings{"*.example.com"}, Strings{"x.org"}, true}, "*.example.com"},
      // The bare domain is not covered by its wildcard.
      {"example.com", {Strings{"*.example.com"}, Strings{}, true},
       {Strings{"*.example.com", "example.com"}, Strings{}, true}, "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    config::SSL s = Make(c.before);
    // The return value is the pattern that now covers the host, either newly added or already
    // present.
    EXPECT_EQ(EnableHost(s, c.host), c.pattern);
    ExpectLists(s, c.after);
  }
}

// DisableHost returns the host's smart pattern in every case. When no include is left, enabled
// becomes false.
TEST(SSLHostsTest, DisableHost) {
  const struct {
    std::string host;
    Lists before, after;
  } cases[] = {
      // The only include goes; nothing covers the host any more, so no exclude.
      {"api.example.com", {Strings{"*.example.com"}, Strings{}, true},
       {Strings{}, Strings{}, false}},
      // "*" still covers it: keep interception on and exclude the pattern.
      {"api.example.com", {Strings{"*"}, Strings{}, true},
       {Strings{"*"}, Strings{"*.example.com"}, true}},
      // Already excluded by a broader exclude: nothing added.
      {"api.example.com", {Strings{"*"}, Strings{"*.com"}, true},
       {Strings{"*"}, Strings{"*.com"}, true}},
      {" API.example.COM", {Strings{"*.Example.com", "other.example.org"}, std::nullopt, true},
       {Strings{"other.example.org"}, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    config::SSL s = Make(c.before);
    // In the last case, " API.example.COM" matches "*.Example.com" without regard to case. The
    // unset exclude list stays unset, because nothing is added to it.
    EXPECT_EQ(DisableHost(s, c.host), "*.example.com");
    ExpectLists(s, c.after);
  }
}

// The enabled flag follows whether an include list is given: unset gives false, while any list,
// even one holding an empty string, gives true.
TEST(SSLHostsTest, SetHostsTakesListsAsGiven) {
  config::SSL s = Make({Strings{"a.com"}, Strings{}, true});
  SetHosts(s, std::nullopt, Strings{"b.com"});
  ExpectLists(s, {std::nullopt, Strings{"b.com"}, false});

  SetHosts(s, Strings{" Mixed.Case ", ""}, std::nullopt);
  ExpectLists(s, {Strings{" Mixed.Case ", ""}, std::nullopt, true});
}

}  // namespace
}  // namespace vantrel::sslhosts
