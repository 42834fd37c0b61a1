// The per-exchange work of the forward proxy without sockets: the request
// read from the client's bytes, planned and written for the origin; the
// response read from the origin's bytes and turned into a stored record.
// The steps are the ones the connection code runs, in its order, with the
// same parser types and limits.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include "capture/store.h"
#include "config/config.h"
#include "proxy/handler.h"

namespace vantrel::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What a browser sends to a proxy for an ordinary API call.
constexpr std::string_view kRequest =
    "GET http://127.0.0.1:8080/api/v1/items/42?page=2&sort=desc HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://127.0.0.1:8080/dashboard\r\n"
    "Cookie: session=abcdef0123456789abcdef; theme=dark; consent=1\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

std::string Response(std::size_t body_size) {
  std::string r =
      "HTTP/1.1 200 OK\r\n"
      "Server: nginx/1.22.1\r\n"
      "Date: Tue, 15 Dec 2026 12:00:00 GMT\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body_size) +
      "\r\n"
      "Last-Modified: Mon, 14 Dec 2026 08:00:00 GMT\r\n"
      "Connection: keep-alive\r\n"
      "ETag: \"5f3c-1a2b\"\r\n"
      "Cache-Control: no-cache\r\n"
      "Accept-Ranges: bytes\r\n"
      "\r\n";
  r.append(body_size, 'x');
  return r;
}

template <class Parser>
void Feed(Parser& p, std::string_view in) {
  p.eager(true);
  beast::error_code ec;
  while (!p.is_done()) {
    auto n = p.put(asio::buffer(in.data(), in.size()), ec);
    if (ec) std::abort();
    in.remove_prefix(n);
  }
}

template <class Message>
void Serialize(Message& m, std::string& out) {
  http::serializer<Message::is_request::value, typename Message::body_type> sr{m};
  beast::error_code ec;
  do {
    sr.next(ec, [&](beast::error_code&, const auto& bufs) {
      for (auto b : beast::buffers_range_ref(bufs))
        out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(bufs));
    });
    if (ec) std::abort();
  } while (!sr.is_done());
}

std::shared_ptr<config::SharedConfig> BenchConfig() {
  return std::make_shared<config::SharedConfig>(config::Default());
}

// Client bytes in, origin bytes out: parse, split the absolute URL, drop the
// hop-by-hop fields, plan (access control, rules, kept headers), serialise.
void BM_ProxyRequestPath(benchmark::State& state) {
  auto cfg = BenchConfig();
  CaptureHandler handler(capture::NewMemoryStore(), nullptr, cfg, nullptr);
  auto snapshot = cfg->Get();
  std::string out;
  for (auto _ : state) {
    http::request_parser<http::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(boost::none);
    Feed(p, kRequest);
    net::Request whole = p.release();
    auto url = SplitAbsoluteURL(whole.target());
    if (!url) std::abort();
    net::RequestHead req = std::move(whole.base());
    ProxyExchange ex;
    ex.method = std::string(req.method_string());
    ex.url_text = url->Text();
    ex.host = url->authority;
    ex.url = std::move(*url);
    ex.protocol = "HTTP/1.1";
    ex.remote_addr = "127.0.0.1:54321";
    req.erase(http::field::proxy_connection);
    req.erase(http::field::proxy_authenticate);
    req.erase(http::field::proxy_authorization);
    req.erase(http::field::connection);
    req.erase(http::field::accept_encoding);
    req.erase(http::field::expect);
    req.set(http::field::host, ex.url.authority);
    RequestPlan plan = handler.HandleRequest(ex, req, *snapshot);
    req.target(plan.target);
    req.version(11);
    out.clear();
    http::request<http::empty_body> head(std::move(req));
    Serialize(head, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRequest.size());
}
BENCHMARK(BM_ProxyRequestPath);

// Origin bytes in, stored record out: parse the response, list its headers,
// build the record and publish it into a memory store (cleared now and then,
// so freeing records is part of the cost, as it is in the program).
void BM_ProxyResponsePath(benchmark::State& state) {
  const std::string wire = Response(static_cast<std::size_t>(state.range(0)));
  auto cfg = BenchConfig();
  auto store = capture::NewMemoryStore();
  CaptureHandler handler(store, nullptr, cfg, nullptr);
  ProxyExchange ex;
  ex.method = "GET";
  ex.url = *SplitAbsoluteURL("http://127.0.0.1:8080/api/v1/items/42?page=2&sort=desc");
  ex.url_text = ex.url.Text();
  ex.host = ex.url.authority;
  ex.protocol = "HTTP/1.1";
  ex.remote_addr = "127.0.0.1:54321";
  ex.request_headers = {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                        {"Accept", "application/json, text/plain, */*"},
                        {"Accept-Language", "en-US,en;q=0.9"},
                        {"Referer", "http://127.0.0.1:8080/dashboard"},
                        {"Cookie", "session=abcdef0123456789abcdef; theme=dark; consent=1"}};
  ex.has_meta = true;
  ex.start = Clock::now();
  ex.start_mono = net::Clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    Feed(p, wire);
    auto header_at = net::Clock::now();
    auto& res = p.get();
    ResponseFacts f{static_cast<int>(res.result_int()), ToHeaders(res.base()), std::move(res.body())};
    ProxyExchange one = ex;  // the record takes the kept request headers
    auto rec = handler.BuildRecord(one, std::move(f), header_at, net::Clock::now());
    handler.Publish(rec);
    if (++n % 1024 == 0) (void)store->Clear();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_ProxyResponsePath)->Arg(1024)->Arg(64 * 1024);

}  // namespace
}  // namespace vantrel::proxy
