// Replaying a recorded request straight to its server: no proxy (so the
// replay is neither recorded nor touched by rules), the system's trust store,
// up to 10 redirects, and an overall time limit so that a server that never
// answers cannot hold the request open. Connections go through the proxy's
// own-port guard: a record (or a redirect) naming the control API must not
// turn a click on "Replay" into a local request to it.

#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/handlers.h"
#include "capture/store.h"
#include "core/http_text.h"
#include "core/strings.h"
#include "net/client.h"

namespace vantrel::api {

void CaptureHandler::Replay(const Request& req, Response& res) {
  auto rec = store_->Get(req.Param("id"));
  if (!rec) {
    res.Error(404, "capture not found");
    return;
  }
  auto built = BuildReplayRequest(**rec);
  if (!built) {
    res.Error(400, built.error().message);
    return;
  }

  namespace bhttp = boost::beast::http;
  net::Request out;
  out.version(11);
  out.method_string(built->method);
  out.target(built->url);
  for (const auto& [k, v] : built->headers) {
    // The length and framing come from the body, never from recorded headers.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    out.insert(k, v);
  }
  out.set(bhttp::field::host, built->host);
  out.body() = built->body;
  out.prepare_payload();

  // A private I/O context on this handler thread: the replay's sockets live
  // and die with the request.
  boost::asio::io_context ctx;
  net::ClientOptions opts;
  opts.verify = true;
  opts.ca_file = replay_.ca_file;
  opts.dialer = replay_.dialer;
  std::optional<Result<net::Response>> result;
  {
    auto client = std::make_shared<net::Client>(ctx.get_executor(), opts);
    net::SendOptions send;
    send.deadline = net::Clock::now() + replay_.timeout;
    send.max_redirects = 10;
    boost::asio::co_spawn(
        ctx,
        [&result, client, o = std::move(out), send]() mutable -> net::Awaitable<void> {
          result = co_await client->Do(std::move(o), send);
        },
        boost::asio::detached);
    ctx.run_for(replay_.timeout + std::chrono::seconds(2));
  }
  if (!result) {
    res.Error(502, "replay timed out after " + std::to_string(replay_.timeout.count() / 1000) + "s");
    return;
  }
  if (!*result) {
    res.Error(502, result->error().message);
    return;
  }
  const net::Response& r = **result;
  Json headers = Json::object();
  for (const auto& f : r) {
    std::string key = CanonicalHeaderKey(f.name_string());
    if (!headers.contains(key)) headers[key] = Json::array();
    headers[key].push_back(std::string(f.value()));
  }
  res.JSON(200, Json{{"status_code", r.result_int()},
                     {"headers", std::move(headers)},
                     {"body_size", r.body().size()}});
}

}  // namespace vantrel::api
