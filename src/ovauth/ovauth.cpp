// The update check: one GET to the update service, its envelope unwrapped.

#include "ovauth/ovauth.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>

#include "core/strings.h"
#include "net/client.h"

#ifndef VANTREL_SERVICE_URL_PRODUCTION
// When the build sets no URL, the base URL is empty, and CheckUpdate then fails with
// kNotConfigured.
#define VANTREL_SERVICE_URL_PRODUCTION ""
#endif
#ifndef VANTREL_SERVICE_URL_TESTING
#define VANTREL_SERVICE_URL_TESTING ""
#endif
#ifndef VANTREL_SERVICE_URL_DEVELOPMENT
#define VANTREL_SERVICE_URL_DEVELOPMENT ""
#endif

namespace vantrel::ovauth {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Go's url.QueryEscape: unreserved bytes as they are, space as "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  // Hex digits are upper-case, so "linux amd64/x" becomes "linux+amd64%2Fx".
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The outcome of one GET: the answer, or the transport's error.
struct Outcome {
  // Stays empty if Fetch has not finished when the context stops, which getJSON reports as a
  // deadline.
  std::optional<Result<Client::Answer>> result;
};

net::Awaitable<void> Fetch(std::shared_ptr<net::Client> client, net::Origin origin,
                           net::Request req, net::SendOptions send, Outcome* out) {
  auto s = co_await client->SendStreaming(origin, std::move(req), send);
  if (!s) {
    out->result = std::unexpected(s.error());
    co_return;
  }
  Client::Answer a;
  a.status = s->header().result_int();
  // Read to the end or the limit; anything longer is cut off there.
  while (a.body.size() < kMaxBody) {
    auto more = co_await s->Read(a.body);
    if (!more) {
      // Read errors carry the "ovauth: " prefix, so getJSON passes them on without wrapping them
      // again.
      out->result = Fail("ovauth: read response: " + more.error().message);
      co_return;
    }
    // A false value from Read means the body has ended.
    if (!*more) break;
  }
  if (a.body.size() > kMaxBody) a.body.resize(kMaxBody);
  out->result = std::move(a);
}

}  // namespace

OrderedJson ToJSON(const UpdateResult& r) {
  // OrderedJson keeps the keys in the order they are set here.
  OrderedJson j = OrderedJson::object();
  j["has_update"] = r.has_update;
  j["version"] = r.version;
  j["download_url"] = r.download_url;
  j["changelog"] = r.changelog;
  j["force_update"] = r.force_update;
  return j;
}

Client::Client(std::string base_url, ClientOptions options) : options_(options) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url_ = std::move(base_url);
}

std::string UpdateQuery(const std::string& platform, const std::string& version) {
  // The product is fixed, so the query looks like "platform=linux&product=vantrel&version=1.2.3".
  return "platform=" + QueryEscape(platform) + "&product=vantrel&version=" + QueryEscape(version);
}

Result<Client::Answer> Client::getJSON(const std::string& path) const {
  if (base_url_.empty()) return Fail(std::string(kNotConfigured));
  const std::string url = base_url_ + path;
  auto parsed = net::ParseURL(url);
  if (!parsed) return Fail("parse \"" + url + "\": " + parsed.error().message);
  // 11 is Beast's encoding of HTTP/1.1.
  net::Request req(http::verb::get, parsed->target, 11);
  req.set(http::field::host, parsed->origin.HostHeader());
  req.set(http::field::accept, "application/json");

  // A private I/O context on the calling thread: the request's sockets live
  // and die with the call.
  asio::io_context ctx;
  net::ClientOptions opts;
  // Certificates are verified and the environment's proxy variables are honoured. No idle
  // connections are kept, so no socket outlives the private context.
  opts.verify = true;
  opts.proxy_from_environment = true;
  opts.max_idle_per_origin = 0;
  Outcome outcome;
  {
    // The client lives only inside this block, so it is released before the outcome is examined.
    auto client = std::make_shared<net::Client>(ctx.get_executor(), opts);
    net::SendOptions send;
    send.deadline = net::Clock::now() + options_.timeout;
    asio::co_spawn(ctx, Fetch(client, parsed->origin, std::move(req), send, &outcome),
                   asio::detached);
    // The context runs on the calling thread. The two seconds beyond the send deadline give the
    // transport time to report its own time-out before the run stops.
    ctx.run_for(options_.timeout + std::chrono::seconds(2));
  }
  // No result means Fetch was still pending when run_for returned.
  if (!outcome.result) return Fail("Get \"" + url + "\": context deadline exceeded");
  if (!*outcome.result) {
    const std::string& m = outcome.result->error().message;
    // Errors from reading the body already start with "ovauth: ". Transport errors are wrapped as
    // "Get \"<url>\": <message>".
    if (m.starts_with("ovauth: ")) return std::unexpected(outcome.result->error());
    return Fail("Get \"" + url + "\": " + m);
  }
  return std::move(**outcome.result);
}

Status DecodeUpdateResult(const Json& data, UpdateResult& out) {
  // A null data leaves out as it was and succeeds, so the caller gets a default UpdateResult.
  if (data.is_null()) return Ok();
  // The message uses Go's encoding/json wording, naming the JSON kind that was found and the
  // target type.
  if (!data.is_object())
    return Fail("json: cannot unmarshal " + std::string(JSONKindName(data)) +
                " into Go value of type ovauth.UpdateResult");
  GoDecoder d(data, "UpdateResult");
  d.Field("has_update", out.has_update)
      .Field("version", out.version)
      .Field("download_url", out.download_url)
      .Field("changelog", out.changelog)
      .Field("force_update", out.force_update);
  return d.status();
}

Status decodeEnvelope(std::string_view body, int status,
                      const std::function<Status(const Json& data)>& decode) {
  // Invalid UTF-8 inside strings becomes U+FFFD, as the decoder of the
  // service's own language does; the message keeps the body as it came.
  auto doc = ParseJSON(SanitizeUTF8(body));
  Status shape = Ok();
  // A body that is valid JSON but not an object fails like a parse error, with the body quoted in
  // the message.
  if (doc && !doc->is_object())
    shape = Fail("json: cannot unmarshal " + std::string(JSONKindName(*doc)) +
                 " into Go value of type ovauth.envelope");
  std::int64_t code = 0;
  std::string msg;
  if (doc && shape) {
    GoDecoder d(*doc, "envelope");
    // A missing or null code counts as 0. A code that is not an integer is reported as a type
    // error.
    if (const Json* c = d.Member("code"); c && !c->is_null()) {
      if (!c->is_number() || !JSONToInt64(*c, code))
        d.TypeError(*c, "code", "int");
    }
    d.Field("msg", msg);
    shape = d.status();
  }
  // A decode failure is reported before the HTTP status is looked at, so a 500 with a non-JSON
  // body reports the decode error.
  if (!doc || !shape) {
    const std::string cause = doc ? shape.error().message : doc.error().message;
    return Fail("ovauth: envelope decode: " + cause + " (body: " + std::string(body) + ")");
  }
  // A non-zero code fails whatever the HTTP status: {"code":7,"msg":"x"} gives "ovauth: api error
  // code=7 msg=x".
  if (code != 0) return Fail("ovauth: api error code=" + std::to_string(code) + " msg=" + msg);
  if (status == 200) {
    const Json* data = FindMember(*doc, "data");
    // At status 200 the "data" member must be present. A null data still goes to decode.
    if (!data) return Fail("ovauth: data decode: unexpected end of JSON input");
    if (auto st = decode(*data); !st) return Fail("ovauth: data decode: " + st.error().message);
    return Ok();
  }
  // Any other status with code 0 fails with the status and the raw body.
  return Fail("ovauth: api http " + std::to_string(status) + ": " + std::string(body));
}

Result<UpdateResult> Client::CheckUpdate(const std::string& platform,
                                         const std::string& version) const {
  // Checking here as well means no query is built when no URL is configured.
  if (base_url_.empty()) return Fail(std::string(kNotConfigured));
  auto answer = getJSON("/v1/update/check?" + UpdateQuery(platform, version));
  if (!answer) return std::unexpected(answer.error());
  UpdateResult out;
  auto st = decodeEnvelope(answer->body, answer->status,
                           [&](const Json& data) { return DecodeUpdateResult(data, out); });
  if (!st) return std::unexpected(st.error());
  return out;
}

std::shared_ptr<Service> NewService(std::string base_url, ClientOptions options) {
  return std::make_shared<Service>(std::move(base_url), options);
}

std::string BaseURLForEnv(std::string_view env,
                          const std::function<const char*(const char*)>& getenv_fn) {
  const char* override_url =
      getenv_fn ? getenv_fn("VANTREL_SERVICE_URL") : std::getenv("VANTREL_SERVICE_URL");
  // The environment variable overrides the build-time URLs whenever it is set.
  if (override_url) return override_url;
  if (env == "testing") return VANTREL_SERVICE_URL_TESTING;
  if (env == "development") return VANTREL_SERVICE_URL_DEVELOPMENT;
  // Any env other than "testing" or "development" gets the production URL.
  return VANTREL_SERVICE_URL_PRODUCTION;
}

std::shared_ptr<Service> NewServiceForEnv(std::string_view env) {
  return NewService(BaseURLForEnv(env));
}

}  // namespace vantrel::ovauth
