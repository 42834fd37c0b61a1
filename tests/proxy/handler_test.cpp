/*
 * Drives CaptureHandler with an in-memory capture store, a rule engine and shared default config.
 * Fixture::Request builds the pair that HandleRequest takes: a ProxyExchange describing the
 * received request, and the RequestHead to forward, which HandleRequest may edit in place. The
 * returned plan holds either a local answer or an origin, target and delay. After a response,
 * BuildRecord turns the exchange and the response facts into a record, and Publish stores it and
 * passes it to the capture callback.
 */
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "proxy/handler.h"

namespace vantrel::proxy {
namespace {

namespace http = boost::beast::http;

// A fresh Fixture per test keeps rules, config and stored records apart. The handler's last
// argument is null.
struct Fixture {
  std::shared_ptr<capture::MemoryStore> store = capture::NewMemoryStore();
  std::shared_ptr<rule::Engine> rules = rule::NewEngine();
  std::shared_ptr<config::SharedConfig> cfg =
      std::make_shared<config::SharedConfig>(config::Default());
  CaptureHandler handler{store, rules, cfg, nullptr};

  // A received proxy request for url with the engine's removals done.
  std::pair<ProxyExchange, net::RequestHead> Request(std::string method, std::string url,
                                                     std::string body = "") {
    ProxyExchange ex;
    ex.method = method;
    // The dereference assumes url is absolute, since a relative one would fail to split.
    ex.url = *SplitAbsoluteURL(url);
    ex.url_text = url;
    // Host is the authority with its port, as a proxy client sends it.
    ex.host = ex.url.authority;
    ex.protocol = "HTTP/1.1";
    ex.remote_addr = "127.0.0.1:50123";
    ex.request_size = static_cast<std::int64_t>(body.size());
    net::RequestHead req;
    req.method(http::string_to_verb(method));
    req.target(ex.url.OriginTarget());
    req.version(11);
    req.set(http::field::host, ex.url.authority);
    // Cookie and accept are set so the rewrite test can watch one field removed and one replaced.
    req.set("cookie", "a=1");
    req.set("accept", "b");
    // The engine keeps the body's first bytes as it streams through.
    ex.request_body = body;
    return {std::move(ex), std::move(req)};
  }
};

TEST(CaptureHandler, AccessDeniedAnswersLocallyWithoutRules) {
  Fixture f;
  f.cfg->Mutate([](config::Config& c) {
    c.access_control.mode = "allow-listed";
    c.access_control.ip_ranges = std::vector<config::IPRange>{{"10.0.0.1", "10.0.0.9", ""}};
  });
  rule::MockRule m;
  m.id = "m";
  m.url_pattern = "*";
  m.status_code = 200;
  m.enabled = true;
  f.rules->AddMock(m);
  auto [ex, req] = f.Request("POST", "http://example.com/x", "hello");
  auto plan = f.handler.HandleRequest(ex, req, *f.cfg->Get());
  ASSERT_TRUE(plan.answer);
  EXPECT_EQ(plan.answer->status_code, 403);
  EXPECT_EQ(plan.answer->status, "403 Forbidden");
  EXPECT_TRUE(plan.answer->headers.empty());
  EXPECT_EQ(plan.answer->body, "Access denied by Vantrel");
  EXPECT_EQ(ex.request_body, "hello");
}

TEST(CaptureHandler, RuleActionsShapeThePlan) {
  Fixture f;
  rule::MapRemoteRule mr;
  mr.id = "mr";
  mr.from_scheme = "http";
  mr.from_host = "old.test";
  mr.from_path = "/old/*";
  mr.to_scheme = "https";
  mr.to_host = "new.test";
  mr.to_port = 8443;
  mr.to_path = "/new";
  mr.enabled = true;
  f.rules->AddMapRemote(mr);
  rule::RewriteRule rw;
  rw.id = "rw";
  rw.url_pattern = "*rewrite.test*";
  rw.actions = std::vector<rule::RewriteAction>{{"remove_header", "request", "cookie", ""},
                                                {"add_header", "request", "accept", "a"},
                                                {"add_header", "response", "X-Debug", "1"}};
  rw.enabled = true;
  f.rules->AddRewrite(rw);
  rule::ThrottleRule th;
  th.id = "th";
  th.url_pattern = "*slow.test*";
  th.delay = std::chrono::milliseconds(1500);
  th.enabled = true;
  f.rules->AddThrottle(th);
  rule::BlacklistRule bl;
  bl.id = "bl";
  bl.url_pattern = "*blocked.test*";
  bl.enabled = true;
  f.rules->AddBlacklist(bl);
  auto cfg = f.cfg->Get();

  {  // map remote: exactly the target's path, Host of the target; record keeps the URL
    auto [ex, req] = f.Request("GET", "http://old.test/old/users?id=1");
    auto plan = f.handler.HandleRequest(ex, req, *cfg);
    EXPECT_FALSE(plan.answer);
    // The origin comes from the rule's to_ fields and the target is to_path alone, so neither
    // /old/users nor ?id=1 carries over. Host gains the non-default port 8443.
    EXPECT_EQ(plan.origin, (net::Origin{"https", "new.test", 8443}));
    EXPECT_EQ(plan.target, "/new");
    EXPECT_EQ(req[http::field::host], "new.test:8443");
    EXPECT_EQ(ex.url_text, "http://old.test/old/users?id=1");
  }
  {  // request rewrites reach the forwarded request and the recorded headers
    auto [ex, req] = f.Request("GET", "http://rewrite.test/");
    auto plan = f.handler.HandleRequest(ex, req, *cfg);
    EXPECT_EQ(req.count("cookie"), 0u);
    EXPECT_EQ(req["accept"], "a");
    EXPECT_EQ(req[http::field::host], "rewrite.test");
    // The recorded headers follow the rewrites, leave out Host and use canonical case.
    EXPECT_EQ(ex.request_headers, (capture::Headers{{"Accept", "a"}}));
    // Response actions are not applied here. They are handed back for the caller to apply to the
    // upstream headers.
    auto resp = f.handler.ResponseRewrites(ex);
    ASSERT_TRUE(resp);
    capture::Headers out;
    rule::ApplyRewrites(out, *resp, "response");
    EXPECT_EQ(out, (capture::Headers{{"X-Debug", "1"}}));
  }
  {
    auto [ex, req] = f.Request("GET", "http://slow.test/");
    auto plan = f.handler.HandleRequest(ex, req, *cfg);
    // A throttle only adds delay, and the request is still forwarded.
    EXPECT_EQ(plan.delay, std::chrono::milliseconds(1500));
    EXPECT_FALSE(plan.answer);
  }
  {
    auto [ex, req] = f.Request("GET", "http://blocked.test/");
    auto plan = f.handler.HandleRequest(ex, req, *cfg);
    ASSERT_TRUE(plan.answer);
    EXPECT_EQ(plan.answer->status, "403 Forbidden");
    // The blacklist answers locally with its own text, which differs from the access-denied body.
    EXPECT_EQ(plan.answer->body, "Blocked by Vantrel");
  }
  {  // nothing matches: forward to the URL's own origin
    auto [ex, req] = f.Request("GET", "http://plain.test:8080/p?q");
    auto plan = f.handler.HandleRequest(ex, req, *cfg);
    EXPECT_EQ(plan.origin, (net::Origin{"http", "plain.test", 8080}));
    EXPECT_EQ(plan.target, "/p?q");
    EXPECT_EQ(ex.request_headers, (capture::Headers{{"Cookie", "a=1"}, {"Accept", "b"}}));
  }
}

TEST(CaptureHandler, FileAnswerFallsThroughOnReadError) {
  // A failed read gives no answer, so the request continues on its way. A successful read answers
  // 200 with the content as its body.
  EXPECT_FALSE(CaptureHandler::FileAnswerOrFallThrough("/nope", Fail("open /nope: no such file")));
  auto a = CaptureHandler::FileAnswerOrFallThrough("/d/data.json", std::string("{}"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_code, 200);
  EXPECT_EQ(a->body, "{}");
}

TEST(CaptureHandler, RecordedFieldNamesAreCanonicalInWireOrder) {
  // Known names in any case, unknown ones, and names that cannot be
  // canonicalised; Host and Transfer-Encoding are not recorded.
  http::fields f;
  f.insert("content-TYPE", "text/html");
  f.insert("HOST", "example.com");
  f.insert("etag", "\"v1\"");
  f.insert("x-request-id", "7");
  f.insert("WWW-AUTHENTICATE", "Basic");
  f.insert("transfer-encoding", "chunked");
  f.insert("bad name", "kept as sent");
  f.insert("Set-Cookie", "a=1");
  f.insert("set-cookie", "b=2");
  const capture::Headers want{{"Content-Type", "text/html"}, {"Etag", "\"v1\""},
                              {"X-Request-Id", "7"},         {"Www-Authenticate", "Basic"},
                              {"bad name", "kept as sent"},  {"Set-Cookie", "a=1"},
                              {"Set-Cookie", "b=2"}};
  // Repeated fields stay separate and in order. Etag and Www-Authenticate get plain per-word
  // capitals, and a name containing a space is kept verbatim.
  EXPECT_EQ(ToHeaders(f), want);
}

TEST(CaptureHandler, RecordsAndTimings) {
  Fixture f;
  std::vector<capture::RecordPtr> seen;
  // The callback sees records in publish order, so the tunnel record comes first.
  f.handler.SetOnCapture([&](const capture::RecordPtr& r) { seen.push_back(r); });

  f.handler.RecordTunnel("example.com:8443");
  auto [ex, req] = f.Request("POST", "https://example.com:8443/a%2Fb?x=1", "12345");
  f.handler.HandleRequest(ex, req, *f.cfg->Get());
  // The marks are offsets from the exchange's monotonic start, so each timing is a known
  // difference: dns 3, connect 10-3=7, TLS 30-10=20 and waiting 50-31=19.
  auto t0 = ex.start_mono;
  using std::chrono::milliseconds;
  ex.trace.dns_start = t0;
  ex.trace.dns_done = t0 + milliseconds(3);
  ex.trace.connect_start = t0 + milliseconds(3);
  ex.trace.connect_done = t0 + milliseconds(10);
  ex.trace.tls_start = t0 + milliseconds(10);
  ex.trace.tls_done = t0 + milliseconds(30);
  ex.trace.wrote_request = t0 + milliseconds(31);
  ex.trace.got_first_byte = t0 + milliseconds(50);
  // The third argument yields a duration of 52 ms. The fourth, 60.9 ms, gives content_download as
  // 60.9-50=10.9, truncated to 10.
  auto rec = f.handler.BuildRecord(
      ex, ResponseFacts{299, {{"Content-Type", "text/plain"}}, "body"}, t0 + milliseconds(52),
      t0 + milliseconds(60) + std::chrono::microseconds(900));
  f.handler.Publish(rec);

  ASSERT_EQ(seen.size(), 2u);
  const auto& tun = *seen[0];
  // The tunnel record and the request record share a session and take sequence numbers 1 and 2.
  EXPECT_EQ(tun.sequence, 1);
  EXPECT_EQ(tun.method, "CONNECT");
  EXPECT_EQ(tun.url, "https://example.com:8443");
  EXPECT_EQ(tun.host, "example.com");
  EXPECT_EQ(tun.status_text, "Connection Established");
  EXPECT_TRUE(tun.tls && tun.is_tunnel);

  const auto& r = *seen[1];
  EXPECT_EQ(r.sequence, 2);
  EXPECT_EQ(r.session_id, tun.session_id);
  EXPECT_EQ(r.id.size(), 32u);
  // The recorded path is percent-decoded, so /a%2Fb becomes /a/b.
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.request_body, "12345");
  EXPECT_EQ(r.request_size, 5);
  EXPECT_EQ(r.status_text, "");  // no standard phrase for 299
  EXPECT_EQ(r.response_size, 4);
  EXPECT_EQ(r.duration, 52);
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.timing.dns_lookup, 3);
  EXPECT_EQ(r.timing.tcp_connect, 7);
  EXPECT_EQ(r.timing.tls_handshake, 20);
  EXPECT_EQ(r.timing.request_sent, 21);  // from connect done, as the pipeline measures it
  EXPECT_EQ(r.timing.waiting_ttfb, 19);
  EXPECT_EQ(r.timing.content_download, 10);  // truncated
  EXPECT_EQ(f.store->Count(), 2);

  // A reused connection has no connect marks: request_sent falls back to TLS done.
  net::Trace reused;
  reused.tls_done = t0;
  reused.wrote_request = t0 + milliseconds(2);
  // Without connect marks, request_sent is wrote_request minus tls_done, which is 2 ms. With the
  // end at the start and no first-byte mark, content_download is 0.
  EXPECT_EQ(TimingsFrom(reused, t0).request_sent, 2);
  EXPECT_EQ(TimingsFrom(reused, t0).content_download, 0);
}

}  // namespace
}  // namespace vantrel::proxy
