/*
 * Runs the proxy's decision helpers over tables of fixed inputs: whether a CONNECT host is
 * intercepted, what DecideConnect logs, whether a client passes access control, how absolute proxy
 * URLs split, and which hosts count as this machine. Each failure prints its input.
 */
#include <gtest/gtest.h>

#include "proxy/decide.h"

namespace vantrel::proxy {
namespace {

// Matching ignores case on both sides, and *.example.com does not match the bare example.com. An
// exclusion beats any include, and an empty include list intercepts nothing.
TEST(ShouldMITM, ExclusionsWinAndNothingWithoutIncludes) {
  struct Case {
    const char* host;
    std::vector<std::string> inc, exc;
    bool want;
  } cases[] = {
      {"shop.example.com", {"*.example.com"}, {"api.example.com"}, true},
      {"api.example.com", {"*.example.com"}, {"api.example.com"}, false},
      {"example.com", {"*.example.com"}, {"api.example.com"}, false},
      {"api.example.com", {"API.Example.com"}, {}, true},
      {"API.EXAMPLE.COM", {"api.example.com"}, {}, true},
      {"anything.test", {}, {}, false},
      {"a.test", {"*"}, {"A.TEST"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldMITM(c.host, c.inc, c.exc), c.want) << c.host;
}

TEST(DecideConnect, LogsListsOnlyWhenSSLIsEnabled) {
  config::Config cfg;
  cfg.ssl.include_hosts = std::vector<std::string>{"*.example.com", "b.test"};
  cfg.ssl.exclude_hosts = std::vector<std::string>{"api.example.com"};
  // The port is cut from the CONNECT target before matching and logging, and the lists print
  // space-separated in their configured order.
  auto d = DecideConnect("shop.example.com:443", cfg);
  EXPECT_TRUE(d.intercept);
  EXPECT_EQ(d.log_line,
            "CONNECT host=shop.example.com mitm=true include=[*.example.com b.test] "
            "exclude=[api.example.com]");
  EXPECT_FALSE(DecideConnect("api.example.com:443", cfg).intercept);

  // An absent include list logs as [] and intercepts nothing.
  cfg.ssl.include_hosts = std::nullopt;  // null list
  EXPECT_EQ(DecideConnect("x.test:443", cfg).log_line,
            "CONNECT host=x.test mitm=false include=[] exclude=[api.example.com]");

  // With SSL off, even a catch-all include intercepts nothing and the log line is empty.
  cfg.ssl.enabled = false;
  cfg.ssl.include_hosts = std::vector<std::string>{"*"};
  d = DecideConnect("shop.example.com:443", cfg);
  EXPECT_FALSE(d.intercept);
  EXPECT_EQ(d.log_line, "");
}

TEST(Allowed, ModesRangesAndTextFallback) {
  using R = config::IPRange;
  struct Case {
    std::string mode;
    std::vector<R> ranges;
    const char* client;
    bool want;
  } cases[] = {
      {"allow-all", {}, "1.2.3.4:5", true},
      {"", {{"10.0.0.1", "10.0.0.1", ""}}, "1.2.3.4:5", true},
      {"allow-listed", {{"10.0.0.1", "10.0.0.9", ""}}, "10.0.0.5:1234", true},
      {"allow-listed", {{"10.0.0.1", "10.0.0.9", ""}}, "127.0.0.1:1234", false},
      {"allow-listed", {{"10.0.0.1", "10.0.0.9", ""}}, "10.0.0.10:1", false},
      {"allow-listed", {{"10.0.0.1", "10.0.0.9", ""}}, "not-an-ip", false},
      {"deny-listed", {{"10.0.0.1", "10.0.0.9", ""}}, "not-an-ip", true},
      // An unparsable bound compares the client's host text with `from`.
      {"deny-listed", {{"10.0.0.5", "", ""}}, "10.0.0.5:80", false},
      {"deny-listed", {{"10.0.0.5", "", ""}}, "10.0.0.6:80", true},
      // IPv4 and IPv6 compare as 16-byte forms.
      {"allow-listed", {{"::1", "::1", ""}}, "[::1]:443", true},
      {"allow-listed", {{"::", "::ffff:255.255.255.255", ""}}, "192.168.0.1:1", true},
      {"deny-listed", {{"fe80::", "fe80::ffff", ""}}, "[fe80::1]:1", false},
      // A client without a port is taken whole.
      {"allow-listed", {{"10.0.0.1", "10.0.0.9", ""}}, "10.0.0.2", true},
  };
  for (const auto& c : cases) {
    config::AccessControl ac;
    ac.mode = c.mode;
    ac.ip_ranges = c.ranges;
    EXPECT_EQ(Allowed(c.client, ac), c.want) << c.mode << " " << c.client;
  }
}

// Only the scheme is lower-cased. User info and the fragment are dropped, and the path stays
// percent-encoded until UnescapePath decodes it.
TEST(SplitAbsoluteURL, SplitsProxyTargets) {
  auto u = SplitAbsoluteURL("HTTP://user:pw@Example.com:8080/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->authority, "Example.com:8080");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->EffectivePort(), 8080);
  EXPECT_EQ(u->path, "/a%20b/c");
  EXPECT_EQ(u->query, "x=1&y=2");
  EXPECT_EQ(u->OriginTarget(), "/a%20b/c?x=1&y=2");
  EXPECT_EQ(UnescapePath(u->path), "/a b/c");

  // Without a path the origin target is / plus the query, and https defaults to port 443.
  u = SplitAbsoluteURL("https://[::1]?q");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->EffectivePort(), 443);
  EXPECT_EQ(u->OriginTarget(), "/?q");
  EXPECT_EQ(u->Text(), "https://[::1]?q");

  for (const char* bad : {"/relative", "example.com:443", "http://", "://x", "1http://x/"})
    EXPECT_FALSE(SplitAbsoluteURL(bad)) << bad;
}

// All of 127/8, the unspecified addresses, mapped loopback and the given interface addresses count
// as local. A name that merely contains localhost does not.
TEST(IsLocalHost, LoopbackNamesAndInterfaceAddresses) {
  std::vector<std::string> local{"192.168.7.7", "fd00::7"};
  for (const char* h : {"localhost", "LOCALHOST.", "a.localhost", "127.0.0.1", "127.1.2.3", "::1",
                        "0.0.0.0", "::", "::ffff:127.0.0.1", "192.168.7.7", "fd00::7"})
    EXPECT_TRUE(IsLocalHost(h, local)) << h;
  for (const char* h : {"example.com", "10.0.0.1", "192.168.7.8", "localhost.example.com"})
    EXPECT_FALSE(IsLocalHost(h, local)) << h;
}

}  // namespace
}  // namespace vantrel::proxy
