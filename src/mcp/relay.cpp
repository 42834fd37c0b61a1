/*
 * Sends JSON-RPC message texts to a program's /mcp HTTP endpoint and hands back the answer texts.
 * Connect builds an Impl from the URL, opens a session through Initialize within the caller's
 * short timeout, then raises the timeout to 60 s for later calls. Forward reopens the session
 * whenever it is empty, posts the message, and opens a new session once on a 404. Post runs each
 * request on its own io_context and client. Answer turns a reply's status and content type into
 * the answer text, taking the first event's data out of event-stream bodies.
 */
#include "mcp/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>

#include "core/json.h"
#include "core/strings.h"
#include "mcp/jsonrpc.h"
#include "net/client.h"

namespace vantrel::mcp {

namespace {

namespace bhttp = boost::beast::http;

// The parts of an HTTP response that Answer and Initialize read. A missing Mcp-Session-Id header
// leaves session_id empty.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string session_id;
  std::string body;
};

// The first JSON-RPC message in a text/event-stream body.
std::optional<std::string> FirstEventData(std::string_view body) {
  // data collects the data: lines of the current event, and have records whether any were seen.
  // For "event: m\ndata: {\"a\"\ndata: :1}\n\n" the event line is skipped and the result is
  // "{\"a\"\n:1}".
  std::string data;
  bool have = false;
  for (std::string_view rest = body; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends an event. An event with no data, or only empty data, is dropped and
    // scanning goes on with the next one.
    if (line.empty()) {
      if (have && !data.empty()) return data;
      data.clear();
      have = false;
      continue;
    }
    // Lines other than data: (event:, id:, comments) are ignored. One space after the colon is
    // removed, as the event-stream format requires.
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (have) data.push_back('\n');
      data.append(line);
      have = true;
    }
  }
  // The last event counts even when the body does not end with a blank line.
  if (have && !data.empty()) return data;
  return std::nullopt;
}

}  // namespace

// Holds the parsed endpoint and the session state. An empty session means no session is open;
// Forward then runs Initialize before sending.
struct Relay::Impl {
  std::string endpoint;
  net::Origin origin;
  std::string target;
  std::chrono::milliseconds timeout;
  std::string session;
  std::string protocol_version;

  Result<Reply> Post(std::string_view body) {
    net::Request req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::accept, "application/json, text/event-stream");
    // The session headers are sent only once Initialize has stored a session. Initialize clears
    // the session first, so the initialize request goes out without them.
    if (!session.empty()) {
      req.set("Mcp-Session-Id", session);
      req.set("MCP-Protocol-Version", protocol_version);
    }
    req.body() = std::string(body);
    req.prepare_payload();

    // A private context and client per call: nothing is left running between calls.
    boost::asio::io_context ctx;
    // result stays nullopt if run_for returns before Send has completed.
    std::optional<Result<net::Response>> result;
    {
      net::ClientOptions opts;
      opts.connect_timeout = timeout;
      opts.disable_compression = true;
      // The coroutine holds its own copy of the shared_ptr, so the client outlives this block
      // while Send is running.
      auto client = std::make_shared<net::Client>(ctx.get_executor(), opts);
      net::SendOptions send;
      send.deadline = net::Clock::now() + timeout;
      boost::asio::co_spawn(
          ctx,
          [&result, client, o = origin, r = std::move(req), send]() mutable
              -> net::Awaitable<void> { result = co_await client->Send(o, std::move(r), send); },
          boost::asio::detached);
      // The extra second lets Send's own deadline error arrive before the context stops waiting.
      ctx.run_for(timeout + std::chrono::seconds(1));
    }
    if (!result) return Fail("no answer from " + endpoint);
    if (!*result) return std::unexpected(result->error());
    const net::Response& res = **result;
    Reply reply;
    reply.status = res.result_int();
    reply.content_type = std::string(res[bhttp::field::content_type]);
    reply.session_id = std::string(res["Mcp-Session-Id"]);
    reply.body = res.body();
    return reply;
  }

  // The JSON-RPC answer carried by a reply (nullopt for 202).
  Result<std::optional<std::string>> Answer(const Reply& r) {
    // 202 Accepted is the reply to a notification, so there is no answer text.
    if (r.status == 202) return std::optional<std::string>();
    if (r.status != 200)
      return Fail(endpoint + " answered " + std::to_string(r.status) + ": " +
                  std::string(TrimSpace(r.body)));
    // The check ignores case and works by prefix, so "text/event-stream; charset=utf-8" is read as
    // a stream.
    if (ToLower(r.content_type).starts_with("text/event-stream")) {
      auto data = FirstEventData(r.body);
      if (!data) return Fail(endpoint + " sent an event stream without a message");
      return std::optional<std::string>(std::move(*data));
    }
    return std::optional<std::string>(r.body);
  }

  Status Initialize() {
    session.clear();
    OrderedJson init = OrderedJson::object();
    init["jsonrpc"] = "2.0";
    init["id"] = "vantrel-relay";
    init["method"] = "initialize";
    init["params"] = OrderedJson{{"protocolVersion", std::string(kProtocolVersions[0])},
                                 {"capabilities", OrderedJson::object()},
                                 {"clientInfo", OrderedJson{{"name", "vantrel-mcp-relay"},
                                                            {"version", ServerVersion}}}};
    auto reply = Post(DumpJSON(init));
    if (!reply) return std::unexpected(reply.error());
    auto answer = Answer(*reply);
    if (!answer) return std::unexpected(answer.error());
    // A 202 in answer to initialize counts as a failure, just as unparsable JSON does.
    auto doc = answer->has_value() ? ParseJSON(**answer) : Fail("no answer to initialize");
    if (!doc) return Fail(endpoint + ": " + doc.error().message);
    const Json& result = (*doc)["result"];
    // The endpoint is accepted only when result.serverInfo.name equals kServerName.
    if (!result.is_object() || !result.contains("serverInfo") || !result["serverInfo"].is_object() ||
        result["serverInfo"].value("name", "") != kServerName)
      return Fail(endpoint + " is not a Vantrel MCP endpoint");
    if (reply->session_id.empty()) return Fail(endpoint + " opened no session");
    session = reply->session_id;
    // Uses the version the server chose, falling back to the first one this side supports.
    protocol_version = result.value("protocolVersion", std::string(kProtocolVersions[0]));
    // Sent after the session is stored, so it carries the new session headers. Only a transport
    // failure of this post fails Initialize.
    auto done = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    if (!done) return std::unexpected(done.error());
    return Ok();
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() = default;

const std::string& Relay::endpoint() const { return impl_->endpoint; }

Result<std::unique_ptr<Relay>> Relay::Connect(std::string api_url,
                                              std::chrono::milliseconds timeout) {
  while (api_url.ends_with('/')) api_url.pop_back();
  auto impl = std::make_unique<Impl>();
  impl->endpoint = api_url + "/mcp";
  auto parsed = net::ParseURL(impl->endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  impl->origin = parsed->origin;
  impl->target = parsed->target;
  impl->timeout = timeout;
  if (auto st = impl->Initialize(); !st) return std::unexpected(st.error());
  // Calls may take longer than the probe (a trust-store command, a big list).
  impl->timeout = std::chrono::seconds(60);
  // By this point the timeout has been raised, so reopened sessions and all Forward calls use 60
  // s.
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Result<std::optional<std::string>> Relay::Forward(std::string_view message) {
  // At most two passes are made: the first, and one more after a 404.
  for (int attempt = 0;; ++attempt) {
    if (impl_->session.empty()) {
      if (auto st = impl_->Initialize(); !st) return std::unexpected(st.error());
    }
    auto reply = impl_->Post(message);
    if (!reply) {
      // After a transport failure the next Forward opens a fresh session.
      impl_->session.clear();
      return std::unexpected(reply.error());
    }
    // A second 404 reaches Answer, which fails with the status and the body.
    if (reply->status == 404 && attempt == 0) {
      impl_->session.clear();  // the program restarted: a new session, once
      continue;
    }
    return impl_->Answer(*reply);
  }
}

}  // namespace vantrel::mcp
