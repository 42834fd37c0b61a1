/*
 * Turns one HTTP request into one complete HTTPResponse for the streamable MCP transport. Serve
 * screens the Origin and sends POST and DELETE on to their handlers. Post checks Content-Type and
 * Accept, parses and classifies the body, applies the session rules, then passes the message to
 * the shared Server and wraps any answer as a single event-stream message. Sessions live in
 * sessions_, a map from id to last-use time guarded by mu_: OpenSession adds one on initialize,
 * TouchSession refreshes it on each later POST and Delete removes it. The now and new_id hooks let
 * tests fix the clock and the ids.
 */
#include "mcp/http.h"

#include "core/id.h"
#include "core/strings.h"

namespace vantrel::mcp {

namespace {

// Plain-text answers always end in a newline, and Content-Type is appended after any headers the
// caller passed: Text(405, ..., {{"Allow", ...}}) yields Allow first, then Content-Type.
HTTPResponse Text(int status, std::string text, HeaderPairs headers = {}) {
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return HTTPResponse{status, std::move(headers), std::move(text) + "\n"};
}

// Builds a JSON-RPC error as a plain JSON body rather than an event stream, for failures found
// before the message reaches the Server; id stays null when none could be read, as after a parse
// error.
HTTPResponse JSONError(int status, int code, std::string_view message, const Json& id = nullptr) {
  return HTTPResponse{status,
                      {{"Content-Type", "application/json"}},
                      DumpJSON(ErrorResponse(id, code, message))};
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view value) {
  // Cuts at the first ';', trims and lower-cases: " Application/JSON ; charset=utf-8" gives
  // "application/json". With no ';', find returns npos and substr keeps the whole value; an empty
  // header gives "", which matches no media type.
  return ToLower(TrimSpace(value.substr(0, value.find(';'))));
}

// Whether an Accept value admits both JSON and event streams.
bool AcceptsBoth(std::string_view accept) {
  bool json = false, sse = false;
  for (const std::string& part : Split(accept, ',')) {
    std::string type = MediaType(part);
    if (type == "*/*") json = sse = true;
    if (type == "application/json" || type == "application/*") json = true;
    if (type == "text/event-stream" || type == "text/*") sse = true;
  }
  return json && sse;
}

}  // namespace

// A linear scan in stored order, so when a name repeats only its first value is seen.
std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

// Tells a header that is present but empty from one that is absent, which Header cannot, since
// both give "".
bool HTTPRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

HTTPHandler::HTTPHandler(std::shared_ptr<Server> server, HTTPOptions options)
    : server_(std::move(server)), options_(std::move(options)) {
  // Defaults are filled once here, so the rest of the handler calls now and new_id without
  // checking them.
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.new_id) options_.new_id = [] { return NewID(); };
  // With a cap of 0, OpenSession's eviction branch would run on an empty map, where begin() has no
  // entry to erase; raising it to 1 keeps room for one session.
  if (options_.max_sessions == 0) options_.max_sessions = 1;
}

std::size_t HTTPHandler::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::string HTTPHandler::OpenSession() {
  // The id is generated before mu_ is taken, so new_id never runs under the lock.
  std::string id = options_.new_id();
  std::lock_guard lock(mu_);
  // At the cap, a linear scan finds the entry with the oldest last-use time and drops it. Example
  // with cap 2, A used at t=5 and B at t=3: a new initialize ends B.
  if (sessions_.size() >= options_.max_sessions) {
    auto idlest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second < idlest->second) idlest = it;
    sessions_.erase(idlest);
  }
  sessions_[id] = options_.now();
  return id;
}

// Refreshing the time on every use keeps an active session from being the one OpenSession picks
// for eviction.
bool HTTPHandler::TouchSession(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  it->second = options_.now();
  return true;
}

HTTPResponse HTTPHandler::Serve(const HTTPRequest& req) {
  // A page on another origin (another local port included) must not drive
  // the tools: the only origin admitted is the server's own.
  if (req.HasHeader("Origin") && !EqualFold(req.Header("Origin"), "http://" + req.Header("Host")))
    return Text(403, "Forbidden: origin not allowed");
  if (req.method == "POST") return Post(req);
  if (req.method == "DELETE") return Delete(req);
  // Every other method, GET included, gets 405 with an Allow header naming the two methods that
  // are served.
  return Text(405, "Method Not Allowed", {{"Allow", "POST, DELETE"}});
}

HTTPResponse HTTPHandler::Delete(const HTTPRequest& req) {
  const std::string id = req.Header("Mcp-Session-Id");
  if (id.empty()) return Text(400, "Bad Request: missing Mcp-Session-Id");
  std::lock_guard lock(mu_);
  // A second DELETE of the same id finds nothing to erase and gets 404; success is 204 with no
  // body.
  if (sessions_.erase(id) == 0) return Text(404, "Not Found: session not found");
  return HTTPResponse{204, {}, ""};
}

HTTPResponse HTTPHandler::Post(const HTTPRequest& req) {
  // The transport checks run in this order (415, 406, 400 parse, 400 invalid), all before any
  // session lookup, so a malformed body on an unknown session gets 400, not 404.
  if (MediaType(req.Header("Content-Type")) != "application/json")
    return Text(415, "Unsupported Media Type: Content-Type must be application/json");
  if (!AcceptsBoth(req.Header("Accept")))
    return Text(406,
                "Not Acceptable: Accept must admit both application/json and text/event-stream");
  auto parsed = ParseJSON(req.body);
  if (!parsed) return JSONError(400, kParseError, "parse error: " + parsed.error().message);
  Message msg = Classify(*parsed);
  // The error carries whatever id Classify could still recover from the message.
  if (msg.kind == MessageKind::kInvalid)
    return JSONError(400, kInvalidRequest, "invalid request", msg.id);

  HeaderPairs headers;
  const std::string session = req.Header("Mcp-Session-Id");
  // Without a session header only an initialize request is served, and it opens a session; unknown
  // request methods get a JSON-RPC 404, and known requests, notifications and responses get 400.
  if (session.empty()) {
    const bool request = msg.kind == MessageKind::kRequest;
    if (request && msg.method == "initialize") {
      // The new id rides back in the response headers of the same initialize answer that the
      // Server produces below.
      headers.emplace_back("Mcp-Session-Id", OpenSession());
    } else if (request && !KnownMethod(msg.method)) {
      // Clients probing a newer revision (server/discover) read this as "speak
      // an older one" and fall back to initialize.
      return JSONError(404, kMethodNotFound, "method not found: " + msg.method, msg.id);
    } else {
      return Text(400, "Bad Request: missing Mcp-Session-Id");
    }
  } else {
    // MCP-Protocol-Version is optional and is checked only on requests inside a session;
    // initialize agrees on a revision in its body instead.
    if (!TouchSession(session)) return Text(404, "Not Found: session not found");
    if (req.HasHeader("MCP-Protocol-Version") &&
        !SupportedProtocolVersion(req.Header("MCP-Protocol-Version")))
      return Text(400, "Bad Request: unsupported MCP-Protocol-Version " +
                           req.Header("MCP-Protocol-Version"));
  }

  // Handle runs without mu_ held, so tool calls from different requests run side by side and only
  // the session map is serialised.
  auto answer = server_->Handle(msg);
  // Notifications and responses get 202 with an empty body and no Content-Type.
  if (!answer) return HTTPResponse{202, std::move(headers), ""};
  headers.emplace_back("Content-Type", "text/event-stream");
  headers.emplace_back("Cache-Control", "no-cache");
  // The answer is framed as one server-sent event: an "event: message" line, a "data:" line with
  // the JSON, and a blank line ending the event.
  std::string body = "event: message\ndata: ";
  body += DumpJSON(*answer);
  body += "\n\n";
  return HTTPResponse{200, std::move(headers), std::move(body)};
}

std::shared_ptr<HTTPHandler> NewHTTPHandler(const Deps& deps, HTTPOptions options) {
  // Each handler builds its own Server over deps.
  return std::make_shared<HTTPHandler>(NewMCPServer(deps), std::move(options));
}

}  // namespace vantrel::mcp
