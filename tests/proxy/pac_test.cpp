// The PAC file's text. Its JavaScript is run by Chromium and node in
// tests/ui/pac.test.mjs; here the inputs' way into it.
#include "proxy/pac.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace vantrel::proxy {
namespace {

// Only GET and HEAD on the exact lower-case path /proxy.pac are served. A query string is allowed,
// but a longer path, different case or an absolute-form target is not.
TEST(PAC, RequestsServed) {
  struct Case {
    const char* method;
    const char* target;
    bool want;
  } cases[] = {
      {"GET", "/proxy.pac", true},        {"HEAD", "/proxy.pac", true},
      {"GET", "/proxy.pac?t=1", true},    {"POST", "/proxy.pac", false},
      {"GET", "/proxy.pac/x", false},     {"GET", "/PROXY.PAC", false},
      {"GET", "/", false},                {"GET", "http://h/proxy.pac", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPACRequest(c.method, c.target), c.want) << c.method << " " << c.target;
}

// IPv6 hosts are bracketed, IPv4-mapped IPv6 comes back as plain IPv4, and the port follows a
// colon.
TEST(PAC, ProxyAddressIsTheOneReached) {
  EXPECT_EQ(PACProxyAddress("127.0.0.1", 8888), "127.0.0.1:8888");
  EXPECT_EQ(PACProxyAddress("192.168.1.20", 9000), "192.168.1.20:9000");
  EXPECT_EQ(PACProxyAddress("::1", 8888), "[::1]:8888");
  EXPECT_EQ(PACProxyAddress("::ffff:10.0.0.2", 8888), "10.0.0.2:8888");
  EXPECT_EQ(PACProxyAddress("fe80::1", 1), "[fe80::1]:1");
}

// The value assigned to `var <name> = ...;` in the script, as JSON.
Json Assigned(const std::string& script, const std::string& name) {
  auto start = script.find("var " + name + " = ");
  EXPECT_NE(start, std::string::npos);
  // Seven covers "var " and " = " around the name, landing on the value's first character.
  start += name.size() + 7;
  // The value ends at the first semicolon that is followed by a newline.
  auto end = script.find(";\n", start);
  auto parsed = ParseJSON(script.substr(start, end - start));
  EXPECT_TRUE(parsed.has_value()) << script.substr(start, end - start);
  return parsed ? *parsed : Json();
}

TEST(PAC, BypassEntriesAreDataNotCode) {
  const std::vector<std::string> bypass = {
      "localhost", " *.local ", "169.254/16", "example.com:8080", "fe80::1", "",
      "\"];FindProxyForURL=function(){return 'PROXY evil:1'};//", "</script>", "a\xE2\x80\xA8" "b"};
  // Entries are trimmed, a port after a host name is dropped and empty entries are left out.
  // Hostile text survives only as JSON string data.
  std::string s = PACScript("127.0.0.1:8888", bypass);
  EXPECT_EQ(Assigned(s, "PROXY"), "PROXY 127.0.0.1:8888; DIRECT");
  EXPECT_EQ(Assigned(s, "BYPASS"),
            Json({"localhost", "*.local", "169.254/16", "example.com", "fe80::1",
                  "\"];FindProxyForURL=function(){return 'PROXY evil:1'};//", "</script>",
                  "a\xE2\x80\xA8" "b"}));
  // Only the two assignments carry outside text: the rest of the script is fixed.
  EXPECT_EQ(s.find("</script>"), std::string::npos);
  // </script> and U+2028 appear only escaped, since either could end an HTML script block or, in
  // older engines, a JavaScript string.
  EXPECT_EQ(s.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(s.find("function FindProxyForURL(url, host)"), std::string::npos);
  // An empty list still defines BYPASS, as an empty array.
  EXPECT_NE(PACScript("127.0.0.1:8888", {}).find("var BYPASS = [];\n"), std::string::npos);
}

TEST(PAC, Response) {
  std::string get = PACResponse("::1", 9000, {"*.local"}, false, false);
  auto split = get.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = get.substr(0, split + 4), body = get.substr(split + 4);
  // Content-Length counts the script's bytes, and no-store keeps clients from caching it.
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                  "Cache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(body, PACScript("[::1]:9000", {"*.local"}));
  // HEAD: the same head, no body; a closing answer says so.
  EXPECT_EQ(PACResponse("::1", 9000, {"*.local"}, true, false), head);
  // The fourth flag marks HEAD, and the fifth appends Connection: close as the last header.
  EXPECT_NE(PACResponse("::1", 9000, {}, true, true).find("\r\nConnection: close\r\n\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::proxy
