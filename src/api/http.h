#pragma once
// Plain request and response records for the control API's handlers, the JSON
// answer and binding helpers, and the router. Nothing here depends on Asio or
// Beast: handlers are ordinary functions that read a Request and fill a
// Response, so they can be tested without sockets.
//
// Handlers run on the API's handler threads, never on an I/O thread, so a
// handler may block (outbound requests, file writes, external commands).
//
//   void ListPins(const Request& req, Response& res) {
//     res.JSON(200, Json{{"data", ...}});
//   }
//   router.Group("/api/v1").GET("/pins", ListPins);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vantrel::api {

// One (name, value) entry per header value, in received order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // request target as received: path and query
  std::string path;    // decoded path without the query
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
  std::vector<std::pair<std::string, std::string>> params;  // path parameters of the route
  HeaderList headers;  // names as received
  std::string body;
  std::string remote_addr;  // peer "ip:port" ([v6]:port)
  std::string client_ip;    // peer ip
  bool loopback_peer = false;

  // First value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Path parameter of the matched route (":id" -> Param("id")), "" when absent.
  std::string Param(std::string_view name) const;
  // First value of a header, names compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Writes a streamed answer (server-sent events, long bodies) on the connection.
// Calls block until the bytes are handed to the socket; they return false once
// the client has gone.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sends the status line and headers (the middleware's headers are added).
  // Later calls do nothing.
  virtual bool WriteHeader(int status, const HeaderList& headers) = 0;
  // Sends one piece of the body (chunked); WriteHeader(200, {}) first if needed.
  virtual bool Write(std::string_view data) = 0;
  // Whether the client is gone.
  virtual bool Closed() const = 0;
};

// A handler that writes its own answer (the MCP endpoint). It runs after the
// middleware; the headers they set are sent with its answer.
using StreamHandler = std::function<void(const Request&, ResponseWriter&)>;

// A route that takes the connection over (WebSocket). Implemented by the server
// side (see server_internal.h); handlers only mark the response.
class Upgrade;

struct Response {
  int status = 0;  // 0: nothing written yet (sent as 200)
  HeaderList headers;
  std::string body;

  // Set by routes that answer by themselves; the server runs them after the chain.
  StreamHandler stream;
  std::shared_ptr<Upgrade> upgrade;

  // Replaces every value of the header (names compared without regard to case).
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string GetHeader(std::string_view name) const;

  // Compact JSON, "application/json; charset=utf-8". Json (nlohmann::json)
  // writes object keys in alphabetical order: use it for small status objects;
  // OrderedJson keeps insertion order: use it for records.
  void JSON(int code, const Json& j);
  void JSON(int code, const OrderedJson& j);
  // An already-encoded JSON document (records from the store's encoder).
  void RawJSON(int code, std::string encoded);
  // {"error": message}
  void Error(int code, std::string_view message);
  // Any other content.
  void Data(int code, std::string_view content_type, std::string data);
  // Status only, no body (204, 500 after a panic).
  void Status(int code);

  // The status that goes out: 200 when none was set.
  int EffectiveStatus() const { return status == 0 ? 200 : status; }
};

// ---- JSON binding -------------------------------------------------------------

// A field checked by the "required" rule: `go_field` is the field's name in the
// record ("CaptureID"), `empty` whether its decoded value is the zero value.
struct RequiredField {
  std::string_view go_field;
  bool empty;
};

// Decodes body into a record (decode fills the fields from the object) and then
// applies the required checks. Failures carry the binding's texts:
//   ""                     -> "EOF"
//   malformed / wrong type -> the decoder's message
//   top level not object   -> "json: cannot unmarshal array into Go value of type api.<Record>"
//   a required field empty -> "Key: '<Record>.<Field>' Error:Field validation for
//                              '<Field>' failed on the 'required' tag" (one line per field)
Status DecodeBody(std::string_view body, std::string_view record,
                  const std::function<void(GoDecoder&)>& decode,
                  const std::function<std::vector<RequiredField>()>& required = nullptr);

// DecodeBody on the request's body; on failure answers 400 {"error": text} and
// returns false.
//   AddPinRequest in;
//   if (!BindJSON(req, res, "AddPinRequest",
//                 [&](GoDecoder& d) { d.Field("host", in.host); },
//                 [&] { return std::vector<RequiredField>{{"Host", in.host.empty()}}; }))
//     return;
bool BindJSON(const Request& req, Response& res, std::string_view record,
              const std::function<void(GoDecoder&)>& decode,
              const std::function<std::vector<RequiredField>()>& required = nullptr);

// ---- Router -------------------------------------------------------------------

using Handler = std::function<void(const Request&, Response&)>;
// A middleware layer: does its work and calls next() to pass the request on
// (or does not, to end it).
using Next = std::function<void()>;
using Middleware = std::function<void(Request&, Response&, const Next&)>;

class Router;

// A set of routes under a common prefix. Patterns are paths whose segments may
// be ":name" (exactly one non-empty segment). Static segments win over
// parameters when both match.
class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  RouteGroup& Handle(std::string_view method, std::string_view pattern, Handler h);
  RouteGroup& GET(std::string_view pattern, Handler h) { return Handle("GET", pattern, std::move(h)); }
  RouteGroup& POST(std::string_view pattern, Handler h) { return Handle("POST", pattern, std::move(h)); }
  RouteGroup& PUT(std::string_view pattern, Handler h) { return Handle("PUT", pattern, std::move(h)); }
  RouteGroup& DELETE(std::string_view pattern, Handler h) { return Handle("DELETE", pattern, std::move(h)); }
  RouteGroup& PATCH(std::string_view pattern, Handler h) { return Handle("PATCH", pattern, std::move(h)); }
  RouteGroup& HEAD(std::string_view pattern, Handler h) { return Handle("HEAD", pattern, std::move(h)); }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  RouteGroup& Any(std::string_view pattern, Handler h);
  // A handler that writes its own answer, for every method.
  RouteGroup& AnyStream(std::string_view pattern, StreamHandler h);

  RouteGroup Group(std::string_view prefix) const;
  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Layers run in the order added, outermost first, for every request
  // (unknown paths included).
  void Use(Middleware m);
  RouteGroup Group(std::string_view prefix) { return RouteGroup(this, std::string(prefix)); }
  void Handle(std::string_view method, std::string_view pattern, Handler h);

  // Serves GET and HEAD requests that no route matches (the embedded UI: "/",
  // "/index.html", scripts, styles). Without one, or when it leaves the status
  // unset and the body empty, such requests get the plain 404.
  void SetUIHandler(Handler h);

  // Runs the middleware chain and the matching handler (or the 404) into res.
  // Fills req.params. Exceptions from handlers pass through the layers that do
  // not catch them (RecoveryMiddleware does).
  void ServeHTTP(Request& req, Response& res) const;

  // Route lookup alone: the handler for method and path, with path parameters.
  const Handler* Find(std::string_view method, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* params) const;

  // Patterns as registered, "METHOD /path", in order (for tests and logs).
  std::vector<std::string> Routes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The plain-text answer for unknown paths.
inline constexpr std::string_view kNotFoundBody = "404 page not found";

}  // namespace vantrel::api
