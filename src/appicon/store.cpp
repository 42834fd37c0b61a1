// The app-search service: the first match's 512-pixel artwork for a program
// name. Its host is fixed when the program is built; Linux builds have none
// (store artwork rarely belongs to a Linux program, and each search sends a
// local program's name off the machine).
//
// Artwork counts only when it is served over https with status 200, starts
// like an image and is at most kMaxIconBytes long: an error page or a cut-off
// image would otherwise be kept on disk as the icon for good.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "appicon/appicon.h"
#include "core/json.h"
#include "logger/logger.h"
#include "net/client.h"

#ifndef VANTREL_APPSTORE_HOST
#define VANTREL_APPSTORE_HOST ""
#endif

namespace vantrel::appicon {

const char* const kAppStoreHost = VANTREL_APPSTORE_HOST;

namespace {

const logger::Logger kLog("appicon");
namespace http = boost::beast::http;

// The search's answer is a small JSON document.
constexpr std::size_t kMaxSearchBytes = 1 << 20;
constexpr int kMaxRedirects = 10;

struct Fetched {
  int status = 0;
  std::string body;
  bool too_long = false;
};

// "https://..." only: the URL a redirect leads to, resolved against base.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Fail("bad redirect location");
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*b, *ref, out); !r) return Fail("bad redirect location");
  return std::string(out.buffer());
}

net::Awaitable<Result<Fetched>> FetchAsync(std::shared_ptr<net::Client> client, std::string url,
                                           std::size_t limit, net::Clock::time_point deadline) {
  for (int hop = 0;; ++hop) {
    auto parsed = net::ParseURL(url);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (parsed->origin.scheme != "https") co_return Fail("not an https URL: " + url);
    net::Request req{http::verb::get, parsed->target, 11};
    req.set(http::field::host, parsed->origin.HostHeader());
    req.set(http::field::user_agent, "Go-http-client/1.1");
    net::SendOptions send;
    send.deadline = deadline;
    net::Origin origin = parsed->origin;
    auto stream = co_await client->SendStreaming(origin, std::move(req), send);
    if (!stream) co_return std::unexpected(stream.error());
    Fetched out;
    out.status = static_cast<int>(stream->header().result_int());
    if (out.status >= 300 && out.status < 400 && out.status != 304) {
      std::string location(stream->header()[http::field::location]);
      if (!location.empty()) {
        if (hop >= kMaxRedirects) co_return Fail("stopped after 10 redirects");
        auto next = ResolveLocation(url, location);
        if (!next) co_return std::unexpected(next.error());
        url = std::move(*next);
        continue;
      }
    }
    for (;;) {
      auto piece = co_await stream->ReadSome();
      if (!piece) co_return std::unexpected(piece.error());
      if (piece->empty()) break;
      out.body.append(*piece);
      if (out.body.size() > limit) {
        out.too_long = true;
        break;
      }
    }
    co_return out;
  }
}

}  // namespace

std::optional<std::string> Service::lookupAppStoreIcon(const std::string& name) {
  if (name.empty() || name == "Unknown") return std::nullopt;
  if (options_.store_host.empty()) return std::nullopt;

  // A private I/O context on the caller's thread: the sockets live and die
  // with the look-up.
  boost::asio::io_context ctx;
  net::ClientOptions opts;
  opts.ca_file = options_.ca_file;
  opts.proxy_from_environment = true;
  auto client = std::make_shared<net::Client>(ctx.get_executor(), opts);
  auto fetch = [&](const std::string& url, std::size_t limit) -> std::optional<Result<Fetched>> {
    std::optional<Result<Fetched>> result;
    auto deadline = net::Clock::now() + options_.store_timeout;
    boost::asio::co_spawn(
        ctx,
        [&result, client, url, limit, deadline]() -> net::Awaitable<void> {
          result = co_await FetchAsync(client, url, limit, deadline);
        },
        boost::asio::detached);
    ctx.restart();
    ctx.run_for(options_.store_timeout + std::chrono::seconds(1));
    return result;
  };

  const std::string url = "https://" + options_.store_host +
                          "/search?term=" + QueryEscape(name) + "&entity=software&limit=1";
  auto search = fetch(url, kMaxSearchBytes);
  if (!search || !*search) {
    kLog.Debug("iTunes API request failed", "name", name, "err",
               search ? search->error().message : std::string("timeout"));
    return std::nullopt;
  }
  if ((*search)->status != 200 || (*search)->too_long) return std::nullopt;

  // {"results": [{"artworkUrl512": "..."}]}; a wrong type anywhere fails the
  // whole answer, as a strict decoder would.
  auto doc = ParseJSON((*search)->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::string artwork;
  if (const Json* results = FindMember(*doc, "results"); results && !results->is_null()) {
    if (!results->is_array()) return std::nullopt;
    for (const Json& r : *results) {
      if (r.is_null()) continue;
      if (!r.is_object()) return std::nullopt;
      const Json* a = FindMember(r, "artworkUrl512");
      if (!a || a->is_null()) continue;
      if (!a->is_string()) return std::nullopt;
      if (artwork.empty()) artwork = a->get<std::string>();
    }
  }
  if (artwork.empty()) return std::nullopt;

  auto art = fetch(artwork, kMaxIconBytes);
  if (!art || !*art) return std::nullopt;
  if ((*art)->status != 200 || (*art)->too_long || !LooksLikeImage((*art)->body)) {
    kLog.Debug("app store artwork refused", "name", name, "status", (*art)->status, "bytes",
               (*art)->body.size());
    return std::nullopt;
  }
  return std::move((*art)->body);
}

}  // namespace vantrel::appicon
