/*
 * Implements the request and response helpers, JSON body binding and the router. Lookups scan
 * small vectors of pairs in order: exact matching for query and path parameters, case-insensitive
 * matching for headers. DecodeBody parses a body through GoDecoder and writes errors that name the
 * record as a Go type. The router keeps routes in registration order and matches on method and
 * segment count, preferring static segments to parameters. It runs the middleware chain before
 * matching, then falls back to a UI handler for GET and HEAD, and finally to 404.
 */
#include "api/http.h"

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace vantrel::api {

namespace {

const std::string* FindPair(const std::vector<std::pair<std::string, std::string>>& list,
                            std::string_view name, bool fold) {
  // The first match wins, so a repeated query key yields its first value.
  for (const auto& [k, v] : list)
    if (fold ? EqualFold(k, name) : k == name) return &v;
  return nullptr;
}

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

}  // namespace

std::string Request::Query(std::string_view name) const {
  const std::string* v = FindPair(query, name, false);
  return v ? *v : std::string();
}
// HasQuery tells "?x=" apart from an absent x, which Query alone cannot.
bool Request::HasQuery(std::string_view name) const { return FindPair(query, name, false); }
std::string Request::Param(std::string_view name) const {
  const std::string* v = FindPair(params, name, false);
  return v ? *v : std::string();
}
std::string Request::Header(std::string_view name) const {
  const std::string* v = FindPair(headers, name, true);
  return v ? *v : std::string();
}
bool Request::HasHeader(std::string_view name) const { return FindPair(headers, name, true); }

void Response::SetHeader(std::string_view name, std::string value) {
  // SetHeader drops every case-insensitive match before adding, whereas AddHeader keeps
  // duplicates.
  DelHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}
void Response::AddHeader(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
}
void Response::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}
std::string Response::GetHeader(std::string_view name) const {
  const std::string* v = FindPair(headers, name, true);
  return v ? *v : std::string();
}

void Response::JSON(int code, const Json& j) { RawJSON(code, DumpJSON(j)); }
void Response::JSON(int code, const OrderedJson& j) { RawJSON(code, DumpJSON(j)); }
void Response::RawJSON(int code, std::string encoded) {
  Data(code, kJSONType, std::move(encoded));
}
void Response::Error(int code, std::string_view message) {
  JSON(code, Json{{"error", std::string(message)}});
}
void Response::Data(int code, std::string_view content_type, std::string data) {
  status = code;
  // Content-Type goes through SetHeader, so any earlier one is replaced.
  SetHeader("Content-Type", std::string(content_type));
  body = std::move(data);
}
// Only the status and body are reset; headers set earlier stay.
void Response::Status(int code) {
  status = code;
  body.clear();
}

// ---- binding ------------------------------------------------------------------

Status DecodeBody(std::string_view body, std::string_view record,
                  const std::function<void(GoDecoder&)>& decode,
                  const std::function<std::vector<RequiredField>()>& required) {
  auto doc = ParseJSON(body);
  if (!doc) return std::unexpected(doc.error());
  // A null body is accepted like an empty object: decode is skipped, but required fields are still
  // checked. An array or scalar gives a "cannot unmarshal ... into Go value of type api.<record>"
  // error.
  if (!doc->is_object() && !doc->is_null())
    return Fail("json: cannot unmarshal " + std::string(JSONKindName(*doc)) +
                " into Go value of type api." + std::string(record));
  if (doc->is_object()) {
    GoDecoder d(*doc, std::string(record));
    decode(d);
    if (!d.ok()) return std::unexpected(d.error());
  }
  if (!required) return Ok();
  std::string msg;
  // Each empty required field adds one line, joined by '\n'. AddPin without a host gives "Key:
  // 'AddPinRequest.Host' Error:Field validation for 'Host' failed on the 'required' tag".
  for (const RequiredField& f : required()) {
    if (!f.empty) continue;
    if (!msg.empty()) msg += '\n';
    msg.append("Key: '").append(record).append(".").append(f.go_field);
    msg.append("' Error:Field validation for '").append(f.go_field);
    msg.append("' failed on the 'required' tag");
  }
  if (!msg.empty()) return Fail(std::move(msg));
  return Ok();
}

bool BindJSON(const Request& req, Response& res, std::string_view record,
              const std::function<void(GoDecoder&)>& decode,
              const std::function<std::vector<RequiredField>()>& required) {
  auto st = DecodeBody(req.body, record, decode, required);
  if (st) return true;
  res.Error(400, st.error().message);
  return false;
}

// ---- router -------------------------------------------------------------------

namespace {

struct Segment {
  std::string text;
  bool param = false;
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  Handler handler;
};

std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // One leading '/' is skipped, and "i <= size" keeps a trailing empty segment. "/a/b" gives
  // ["a","b"], "/a/" gives ["a",""], and both "" and "/" give [""].
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string JoinPattern(std::string_view prefix, std::string_view pattern) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (pattern.empty() || pattern[0] != '/') p += '/';
  p += pattern;
  if (p.empty()) p = "/";
  return p;
}

constexpr std::array<std::string_view, 9> kAnyMethods = {
    "GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

}  // namespace

struct Router::Impl {
  std::vector<Middleware> middleware;
  std::vector<Route> routes;
  Handler ui;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Use(Middleware m) { impl_->middleware.push_back(std::move(m)); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  for (std::string_view s : PathSegments(pattern)) {
    // A segment starting with ':' is a parameter named by the rest, so ":id" binds "id".
    if (!s.empty() && s[0] == ':') r.segments.push_back({std::string(s.substr(1)), true});
    else r.segments.push_back({std::string(s), false});
  }
  r.handler = std::move(h);
  impl_->routes.push_back(std::move(r));
}

void Router::SetUIHandler(Handler h) { impl_->ui = std::move(h); }

const Handler* Router::Find(std::string_view method, std::string_view path,
                            std::vector<std::pair<std::string, std::string>>* params) const {
  auto segs = PathSegments(path);
  const Route* best = nullptr;
  for (const Route& r : impl_->routes) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const Segment& s = r.segments[i];
      // An empty segment, such as the one a trailing slash leaves, never fills a parameter.
      ok = s.param ? !segs[i].empty() && segs[i].find('/') == std::string_view::npos
                   : s.text == segs[i];
    }
    if (!ok) continue;
    if (!best) {
      best = &r;
      continue;
    }
    // The first segment where the two differ in kind decides: static wins.
    for (size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].param == r.segments[i].param) continue;
      if (best->segments[i].param) best = &r;
      break;
    }
  }
  if (!best) return nullptr;
  // Earlier values are cleared and parameters are added in path order.
  if (params) {
    params->clear();
    for (size_t i = 0; i < segs.size(); ++i)
      if (best->segments[i].param)
        params->emplace_back(best->segments[i].text, std::string(segs[i]));
  }
  return &best->handler;
}

void Router::ServeHTTP(Request& req, Response& res) const {
  const auto& mw = impl_->middleware;
  // Each middleware gets a callback that runs the rest of the chain. One that never calls it ends
  // the request there, and route matching happens only after the last middleware.
  std::function<void(size_t)> run = [&](size_t i) {
    if (i < mw.size()) {
      mw[i](req, res, [&, i] { run(i + 1); });
      return;
    }
    if (const Handler* h = Find(req.method, req.path, &req.params)) {
      (*h)(req, res);
      return;
    }
    if (impl_->ui && (req.method == "GET" || req.method == "HEAD")) {
      impl_->ui(req, res);
      // The UI handler counts as having answered once it set a status or a body; otherwise the
      // request falls through to 404.
      if (res.status != 0 || !res.body.empty()) return;
    }
    res.Data(404, "text/plain", std::string(kNotFoundBody));
  };
  run(0);
}

std::vector<std::string> Router::Routes() const {
  std::vector<std::string> out;
  for (const Route& r : impl_->routes) out.push_back(r.method + " " + r.pattern);
  return out;
}

RouteGroup& RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler h) {
  router_->Handle(method, JoinPattern(prefix_, pattern), std::move(h));
  return *this;
}

RouteGroup& RouteGroup::Any(std::string_view pattern, Handler h) {
  // One route per method, nine in all, each with its own copy of the handler.
  for (std::string_view m : kAnyMethods) Handle(m, pattern, h);
  return *this;
}

RouteGroup& RouteGroup::AnyStream(std::string_view pattern, StreamHandler h) {
  auto shared = std::make_shared<StreamHandler>(std::move(h));
  // One shared stream handler is set on the response instead of producing a body; the nine routes
  // share it through a shared_ptr.
  return Any(pattern, [shared](const Request&, Response& res) { res.stream = *shared; });
}

// A nested group's prefix is joined to this one's, so Group("/v1") under "/api" registers under
// "/api/v1".
RouteGroup RouteGroup::Group(std::string_view prefix) const {
  return RouteGroup(router_, JoinPattern(prefix_, prefix));
}

}  // namespace vantrel::api
