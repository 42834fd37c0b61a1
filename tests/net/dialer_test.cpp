// The DNS-aware dialer, the custom resolver, the CONNECT dialer and address parsing.

#include "net/dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <map>

#include "net/client.h"
#include "net/test_upstream.h"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using nettest::RawResponse;
using nettest::Reply;
using nettest::UpRequest;
using nettest::Upstream;
using ::testing::HasSubstr;

class DialerTest : public ::testing::Test {
 protected:
  template <class F>
  auto Run(F&& f) {
    auto fut = asio::co_spawn(io_, std::forward<F>(f)(), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  // A client whose dialer reads dns settings from cfg_.
  std::shared_ptr<Client> DNSClient(std::uint16_t dns_port) {
    auto dialer =
        NewDNSDialer([this] { return std::const_pointer_cast<const config::Config>(cfg_); },
                     {.blocking = workers_.get_executor(), .dns_port = dns_port});
    return std::make_shared<Client>(io_.get_executor(), ClientOptions{.dialer = dialer});
  }

  Awaitable<Result<Response>> Fetch(std::shared_ptr<Client> c, std::string host, std::uint16_t port,
                                    Trace* trace = nullptr) {
    Request req(http::verb::get, "/", 11);
    // A named origin: g++ 12 destroys a braced temporary inside co_await twice.
    Origin origin{"http", host, port};
    co_return co_await c->Send(origin, std::move(req), {.trace = trace});
  }

  asio::io_context io_;
  asio::thread_pool workers_{1};
  std::shared_ptr<config::Config> cfg_ = std::make_shared<config::Config>();
  Upstream up_{[](const UpRequest& r, int, int) {
    return Reply{{RawResponse(200, "host=" + std::string(r[http::field::host]))}};
  }};
};

TEST_F(DialerTest, OverridesMatchTheHostExactlyAndTheFirstEntryWins) {
  nettest::FakeDNS dns(
      std::map<std::string, std::string>{});  // knows no names: anything not overridden fails
  cfg_->dns.spoofing_enabled = true;
  cfg_->dns.custom_enabled = true;
  cfg_->dns.primary = "127.0.0.1";
  cfg_->dns.overrides = std::vector<config::DNSOverride>{
      {"DB.local", "127.0.0.2"}, {"db.local", "127.0.0.1"}, {"db.local", "127.0.0.3"}};
  auto c = DNSClient(dns.port());
  Trace trace;
  auto [hit, miss] = Run([&]() -> Awaitable<std::pair<Result<Response>, Result<Response>>> {
    auto hit = co_await Fetch(c, "db.local", up_.port(), &trace);
    auto miss = co_await Fetch(c, "Db.Local", up_.port());
    co_return std::pair{std::move(hit), std::move(miss)};
  });
  ASSERT_TRUE(hit) << hit.error().message;
  // The request still names the host the client asked for.
  EXPECT_EQ(hit->body(), "host=db.local:" + std::to_string(up_.port()));
  EXPECT_FALSE(trace.dns_start);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message, "dial tcp: lookup Db.Local on 127.0.0.1:" +
                                      std::to_string(dns.port()) + ": no such host");
}

TEST_F(DialerTest, CustomResolverAsksTheConfiguredServer) {
  nettest::FakeDNS dns(std::map<std::string, std::string>{{"svc.test", "127.0.0.1"}});
  cfg_->dns.custom_enabled = true;
  cfg_->dns.primary = "127.0.0.1";
  auto c = DNSClient(dns.port());
  Trace trace;
  auto r = Run([&]() { return Fetch(c, "svc.test", up_.port(), &trace); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GE(dns.queries(), 1);
  ASSERT_TRUE(trace.dns_start && trace.dns_done);
  EXPECT_LE(*trace.dns_done, *trace.connect_start);

  // Switched off at run time: the next dial uses the system resolver, and the
  // fake server hears nothing more.
  int before = dns.queries();
  cfg_ = std::make_shared<config::Config>(*cfg_);
  cfg_->dns.custom_enabled = false;
  c->CloseIdle();
  auto local = Run([&]() { return Fetch(c, "127.0.0.1", up_.port()); });
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(dns.queries(), before);
}

TEST(ResolveWithTest, ReportsUnknownNamesAndBadServers) {
  nettest::FakeDNS dns(std::map<std::string, std::string>{{"a.test", "10.1.2.3"}});
  auto ok = ResolveWith("127.0.0.1", dns.port(), "a.test");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_THAT(*ok, ::testing::ElementsAre("10.1.2.3"));
  auto missing = ResolveWith("127.0.0.1", dns.port(), "b.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "lookup b.test on 127.0.0.1:" + std::to_string(dns.port()) + ": no such host");
  auto bad = ResolveWith("not-an-ip", 53, "a.test");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("invalid DNS server address"));
}

// A proxy that answers CONNECT with a scripted line and, on 200, splices to the upstream.
TEST_F(DialerTest, ConnectDialerJudgesTheProxyAnswer) {
  struct Case {
    std::string answer;
    std::string want_error;  // empty: the tunnel works
    std::string rest;        // more of the answer, in a later segment
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      // Read to the blank line: the tail must not reach the tunnel.
      {"HTTP/1.1 200 Connection established\r\n", "", "Via: 1.1 upstream\r\n\r\n"},
      {"HTTP/1.1 200 Connection established\r\n\r", "", "\n"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "upstream proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
      {"HTTP/1.1 2", "upstream proxy CONNECT failed: HTTP/1.1 2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    // The fake proxy answers the CONNECT and then plays the origin itself.
    Upstream proxy([&](const UpRequest& r, int, int nth) {
      if (nth == 0 && !tc.rest.empty()) {
        auto t0 = std::chrono::steady_clock::now();
        // The second part a moment later: a separate segment.
        return Reply{{tc.answer, tc.rest},
                     [t0] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(50); }};
      }
      if (nth == 0) return Reply{{tc.answer}, nullptr, tc.want_error.size() > 0};
      return Reply{{RawResponse(200, "through " + std::string(r.target()))}};
    });
    auto dialer = NewConnectDialer(ProxyAddr{"127.0.0.1", proxy.port(), "http", {}, {}});
    auto c = std::make_shared<Client>(io_.get_executor(), ClientOptions{.dialer = dialer});
    auto r = Run([&]() { return Fetch(c, "origin.test", 8080); });
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body(), "through /");
      auto reqs = proxy.requests();
      EXPECT_EQ(reqs[0].method(), http::verb::connect);
      EXPECT_EQ(reqs[0].target(), "origin.test:8080");
      EXPECT_EQ(reqs[0][http::field::host], "origin.test:8080");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.want_error);
    }
  }
}

TEST_F(DialerTest, HttpProxyOptionSendsPlainRequestsInAbsoluteForm) {
  Upstream proxy([](const UpRequest& r, int, int) {
    return Reply{{RawResponse(200, std::string(r.target()))}};
  });
  auto c = std::make_shared<Client>(
      io_.get_executor(), ClientOptions{.proxy = ProxyAddr{"127.0.0.1", proxy.port(), "http", {}, {}}});
  auto r = Run([&]() -> Awaitable<Result<Response>> {
    Request req(http::verb::get, "/p?q=1", 11);
    Origin origin{"http", "origin.test", 81};
    co_return co_await c->Send(origin, std::move(req));
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body(), "http://origin.test:81/p?q=1");
}

// Notes every host it is asked for; refuses made-up names instead of resolving them.
class RecordingDialer final : public Dialer {
 public:
  Awaitable<Result<Socket>> Dial(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                 DialContext ctx) override {
    hosts.push_back(host);
    if (host.ends_with(".test")) co_return Fail("refused " + host);
    co_return co_await direct_->Dial(ex, host, port, ctx);
  }
  std::vector<std::string> hosts;

 private:
  std::shared_ptr<Dialer> direct_ = NewDirectDialer();
};

TEST_F(DialerTest, EnvironmentProxyCarriesAllButLoopbackAndNoProxyHosts) {
  Upstream proxy([](const UpRequest& r, int, int) {
    return Reply{{RawResponse(200, "proxied " + std::string(r.target()))}};
  });
  const std::string addr = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("HTTP_PROXY", addr.c_str(), 1);
  ::setenv("NO_PROXY", "skip.test", 1);
  auto dialer = std::make_shared<RecordingDialer>();
  auto c = std::make_shared<Client>(
      io_.get_executor(), ClientOptions{.dialer = dialer, .proxy_from_environment = true});
  auto plain = std::make_shared<Client>(io_.get_executor(), ClientOptions{});
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  auto [via, direct, bypass,
        unset] = Run([&]() -> Awaitable<std::tuple<Result<Response>, Result<Response>,
                                                   Result<Response>, Result<Response>>> {
    auto via = co_await Fetch(c, "origin.test", 81);
    auto direct = co_await Fetch(c, "127.0.0.1", up_.port());
    auto bypass = co_await Fetch(c, "skip.test", 1);
    auto unset = co_await Fetch(plain, "127.0.0.1", up_.port());
    co_return std::tuple{std::move(via), std::move(direct), std::move(bypass), std::move(unset)};
  });
  ASSERT_TRUE(via) << via.error().message;
  EXPECT_EQ(via->body(), "proxied http://origin.test:81/");
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_THAT(direct->body(), ::testing::StartsWith("host=127.0.0.1:"));
  // Dialed directly, not through the proxy.
  ASSERT_FALSE(bypass);
  EXPECT_EQ(bypass.error().message, "refused skip.test");
  EXPECT_THAT(dialer->hosts, ::testing::ElementsAre("127.0.0.1", "127.0.0.1", "skip.test"));
  ASSERT_TRUE(unset) << unset.error().message;
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ProxyChoiceTest, NoProxyListsAndLoopback) {
  struct Case {
    std::string no_proxy;
    std::string host;
    std::uint16_t port;
    bool bypass;
  } cases[] = {
      {"", "127.0.0.1", 80, true},
      {"", "localhost", 80, true},
      {"", "::1", 80, true},
      {"", "example.com", 80, false},
      {"*", "example.com", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "a.example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {".example.com", "example.com", 80, false},
      {".example.com", "a.example.com", 80, true},
      {"a.test:8080", "a.test", 8080, true},
      {"a.test:8080", "a.test", 80, false},
      {" x.test , 10.0.0.1", "10.0.0.1", 80, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.no_proxy + " / " + tc.host);
    Origin o{"http", tc.host, tc.port};
    EXPECT_EQ(BypassProxy(tc.no_proxy, o), tc.bypass);
  }
  auto env = [](const char* k) -> const char* {
    std::string key(k);
    if (key == "https_proxy") return "proxy.test:3128";
    if (key == "HTTP_PROXY") return "socks5://proxy.test:1080";
    return nullptr;
  };
  Origin https_origin{"https", "a.test", 443};
  Origin http_origin{"http", "a.test", 80};
  auto p = EnvironmentProxyFor(https_origin, env);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ProxyAddr{"proxy.test", 3128, "http", {}, {}}));
  auto s = EnvironmentProxyFor(http_origin, env);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ProxyAddr{"proxy.test", 1080, "socks5", {}, {}}));
}

TEST(TunnelDialerFromEnvironmentTest, UsesHttpsProxyThenItsLowerCaseForm) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) -> const char* {
      auto it = m.find(k);
      return it == m.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(TunnelDialerFromEnvironment(env({})), nullptr);
  EXPECT_NE(TunnelDialerFromEnvironment(env({{"HTTPS_PROXY", "http://10.0.0.1:3128"}})), nullptr);
  EXPECT_NE(TunnelDialerFromEnvironment(env({{"https_proxy", "10.0.0.1:3128"}})), nullptr);
  EXPECT_NE(TunnelDialerFromEnvironment(env({{"HTTPS_PROXY", "socks5://10.0.0.1:1080"}})), nullptr);
  // TLS to the proxy itself is not spoken.
  EXPECT_EQ(TunnelDialerFromEnvironment(env({{"HTTPS_PROXY", "https://10.0.0.1"}})), nullptr);
}

TEST(URLTest, ParsesAbsoluteURLsAndProxyAddresses) {
  struct Case {
    std::string in;
    bool ok;
    Origin origin;
    std::string target;
  } cases[] = {
      {"http://Example.com/a/b?x=1&y=2", true, {"http", "example.com", 80}, "/a/b?x=1&y=2"},
      {"https://example.com", true, {"https", "example.com", 443}, "/"},
      {"http://[::1]:8080/p", true, {"http", "::1", 8080}, "/p"},
      {"http://127.0.0.1:99999/", false, {}, ""},
      {"ftp://example.com/", false, {}, ""},
      {"/relative", false, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = ParseURL(tc.in);
    ASSERT_EQ(r.has_value(), tc.ok);
    if (!tc.ok) continue;
    EXPECT_EQ(r->origin, tc.origin);
    EXPECT_EQ(r->target, tc.target);
  }
  EXPECT_EQ((Origin{"http", "::1", 8080}).HostPort(), "[::1]:8080");
  EXPECT_EQ((Origin{"https", "a.test", 443}).HostHeader(), "a.test");
  EXPECT_EQ((Origin{"http", "a.test", 443}).HostHeader(), "a.test:443");

}

TEST(ProxyURLTest, SchemesPortsAndDecodedCredentials) {
  struct Case {
    std::string in;
    std::string want_error;  // empty: parses to want
    ProxyAddr want;
  } cases[] = {
      {"10.0.0.1:3128", "", {"10.0.0.1", 3128, "http", "", ""}},
      {"http://proxy.test/", "", {"proxy.test", 80, "http", "", ""}},
      {"https://Proxy.Test", "", {"proxy.test", 443, "https", "", ""}},
      {"socks5://s.test", "", {"s.test", 1080, "socks5", "", ""}},
      {"socks5h://[::1]:9050", "", {"::1", 9050, "socks5", "", ""}},
      {"http://us%40er:p%3Ass%20w@proxy.test:8080", "", {"proxy.test", 8080, "http", "us@er", "p:ss w"}},
      {"socks5://only@s.test", "", {"s.test", 1080, "socks5", "only", ""}},
      {"ftp://proxy.test", "unsupported proxy scheme \"ftp\"", {}},
      {"http://u:secret@proxy.test:99999", "invalid proxy address \"http://u:xxxxx@proxy.test:99999\"", {}},
      {"http://u:secret@", "invalid proxy address \"http://u:xxxxx@\"", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = ParseProxyURL(tc.in);
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message, HasSubstr(tc.want_error));
      EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("secret")));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, tc.want);
  }
  ProxyAddr a{"10.0.0.1", 3128, "http", "alice", "s3cret"};
  EXPECT_EQ(a.String(), "10.0.0.1:3128");
  EXPECT_EQ(a.URL(), "http://10.0.0.1:3128");
  EXPECT_EQ(a.Redacted(), "http://alice:xxxxx@10.0.0.1:3128");
  EXPECT_EQ(BasicProxyAuthorization(a), "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(RedactProxyURL("socks5://bob:pw@h:1/x"), "socks5://bob:xxxxx@h:1/x");
  EXPECT_EQ(RedactProxyURL("http://h:1/a@b"), "http://h:1/a@b");
}

}  // namespace
}  // namespace vantrel::net
