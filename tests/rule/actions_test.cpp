/*
 * Tests the helpers that turn a matched rule into a local answer or a header edit.
 * MediaTypeForPath picks a content type from a path. MockAnswer, FileAnswer and BlockedAnswer
 * build LocalAnswer records. ApplyRewrite and ApplyRewrites edit a HeaderList for one side, and
 * ParseRemoteTarget splits a map-remote URL into its parts. Tests share no state. The header tests
 * fix the rule that text from a rule can never become an extra header line.
 */
#include "rule/actions.h"

#include <gtest/gtest.h>

namespace vantrel::rule {
namespace {

// Only the last path element's extension counts: the dot in "a.b" is in a directory, so "file" has
// none. Case is ignored (".HTML"), "tar.gz" uses the final ".gz", and a name that is only a
// leading dot gets the default.
TEST(ActionsTest, MediaTypeFromLastElementsExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/srv/data.json", "application/json"},
      {"/srv/README", "application/octet-stream"},
      {"/srv/a.b/file", "application/octet-stream"},
      {"/srv/page.HTML", "text/html; charset=utf-8"},
      {"/srv/archive.tar.gz", "application/gzip"},
      {"/srv/x.unknownext", "application/octet-stream"},
      {"logo.png", "image/png"},
      {"/srv/.hidden", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaTypeForPath(c.path), c.want) << c.path;
}

// Header names come back in canonical case ("x-mock" becomes "X-Mock"), and the status line is the
// code plus its standard reason phrase.
TEST(ActionsTest, MockAnswerAddsNothing) {
  auto headers = std::make_shared<const HeaderTable>(HeaderTable{{"x-mock", "1"}});
  LocalAnswer a = MockAnswer({404, headers, "nope"});
  EXPECT_EQ(a.status_code, 404);
  EXPECT_EQ(a.status, "404 Not Found");
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0], (std::pair<std::string, std::string>{"X-Mock", "1"}));
  EXPECT_EQ(a.body, "nope");

  // A code with no known reason phrase still gets a space after it, so 299 gives "299 ".
  EXPECT_EQ(MockAnswer({299, nullptr, ""}).status, "299 ");
  // A null header table yields no headers at all, not even a Content-Type.
  EXPECT_TRUE(MockAnswer({200, nullptr, ""}).headers.empty());
}

TEST(ActionsTest, RuleTextCannotAddHeaderLines) {
  // The value is trimmed and each of CR and LF becomes a space, so " a\r\nSet-Cookie: evil=1 "
  // turns into "a  Set-Cookie: evil=1". Names that are empty or hold a space or a line break are
  // dropped.
  auto headers = std::make_shared<const HeaderTable>(HeaderTable{
      {"X-Ok", " a\r\nSet-Cookie: evil=1 "},
      {"Bad Name", "x"},
      {"X-Evil\r\nSet-Cookie", "y"},
      {"", "z"},
  });
  LocalAnswer a = MockAnswer({200, headers, ""});
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0].first, "X-Ok");
  EXPECT_EQ(a.headers[0].second, "a  Set-Cookie: evil=1");

  HeaderList h;
  // A newline inside a value becomes a space, so the edit stays one header.
  ApplyRewrite(h, {"add_header", "request", "X-Debug", "1\nX-Injected: 1"});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].second, "1 X-Injected: 1");
  // A name holding ": " is rejected, and the list keeps its single entry.
  ApplyRewrite(h, {"add_header", "request", "X-A: b", "1"});
  EXPECT_EQ(h.size(), 1u);
}

// FileAnswer adds only Content-Type, taken from MediaTypeForPath of the path given.
TEST(ActionsTest, FileAndBlockedAnswers) {
  LocalAnswer f = FileAnswer("/srv/data.json", "{}");
  EXPECT_EQ(f.status, "200 OK");
  ASSERT_EQ(f.headers.size(), 1u);
  EXPECT_EQ(f.headers[0].first, "Content-Type");
  EXPECT_EQ(f.headers[0].second, "application/json");
  EXPECT_EQ(f.body, "{}");

  LocalAnswer b = BlockedAnswer();
  EXPECT_EQ(b.status_code, 403);
  EXPECT_EQ(b.status, "403 Forbidden");
  EXPECT_EQ(b.body, "Blocked by Vantrel");
}

TEST(ActionsTest, HeaderRewrites) {
  using H = HeaderList;
  struct Case {
    const char* name;
    H in;
    std::vector<RewriteAction> actions;
    H want;
  };
  // Add replaces the first case-insensitive match, drops later duplicates and writes the name in
  // canonical case. modify_header acts like add. Remove takes every match in any case. Unknown
  // types and other sides are ignored, and "where" is compared exactly.
  std::vector<Case> cases = {
      {"add replaces every value", H{{"Accept", "b"}, {"X", "1"}, {"accept", "c"}},
       {{"add_header", "request", "accept", "a"}}, H{{"Accept", "a"}, {"X", "1"}}},
      {"add appends when absent", H{{"X", "1"}}, {{"add_header", "request", "x-debug", "1"}},
       H{{"X", "1"}, {"X-Debug", "1"}}},
      {"modify is add", H{}, {{"modify_header", "request", "X-A", "v"}}, H{{"X-A", "v"}}},
      {"remove every value, any case", H{{"Cookie", "a=1"}, {"X", "1"}, {"cookie", "b=2"}},
       {{"remove_header", "request", "COOKIE", "ignored"}}, H{{"X", "1"}}},
      {"unknown type ignored", H{{"X", "1"}}, {{"drop_header", "request", "X", ""}},
       H{{"X", "1"}}},
      {"other side skipped", H{{"X", "1"}}, {{"remove_header", "response", "X", ""}},
       H{{"X", "1"}}},
      {"where compared exactly", H{{"X", "1"}}, {{"remove_header", "Request", "X", ""}},
       H{{"X", "1"}}},
      {"steps in order", H{},
       {{"add_header", "request", "X", "1"}, {"remove_header", "request", "X", ""},
        {"add_header", "request", "Y", "2"}},
       H{{"Y", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H h = c.in;
    ApplyRewrites(h, c.actions, "request");
    EXPECT_EQ(h, c.want);
  }
}

// The scheme is lowercased, and the port stays text and is empty when absent. host_header keeps
// the port and IPv6 brackets that host drops. The fragment is cut, the query kept, an empty path
// becomes "/", spaces are escaped and existing escapes kept.
TEST(ActionsTest, RemoteTargets) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  } ok[] = {
      {"http://localhost:3000/v1", "http", "localhost", "3000", "localhost:3000", "/v1"},
      {"HTTPS://api.example.com", "https", "api.example.com", "", "api.example.com", "/"},
      {"http://h/new?x=1#frag", "http", "h", "", "h", "/new?x=1"},
      {"http://[::1]:8080/a b", "http", "::1", "8080", "[::1]:8080", "/a%20b"},
      {"http://h/p%2Fq", "http", "h", "", "h", "/p%2Fq"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.url);
    auto t = ParseRemoteTarget(c.url);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->target, c.target);
  }
  // Rejected: no scheme, no "//", an empty host, a space in the host, a port that is not a number
  // or is above 65535, a bad escape, and control characters.
  for (const char* bad : {"://h/x", "localhost/x", "http:/h", "http:///new", "http://exa mple/",
                          "http://h:abc/", "http://h:70000/", "http://h/%zz", "http://h/\r\n"}) {
    EXPECT_FALSE(ParseRemoteTarget(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantrel::rule
