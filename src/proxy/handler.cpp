/*
 * Decides how each proxied request is routed and turns finished exchanges and CONNECT tunnels into
 * capture records. HandleRequest runs first: it checks access, matches rules once, fills the
 * RequestPlan and stamps the exchange with start times, request headers and the cached response
 * rewrites. BuildRecord later moves those fields out of the exchange into a record, so the
 * exchange's headers and body are empty afterwards. Publish and Republish hand records to the
 * store and to callbacks held in atomic shared pointers. A tunnel record is published at CONNECT
 * time and later replaced by a new record under the same id.
 */
#include "proxy/handler.h"

#include <charconv>

#include "core/http_text.h"
#include "core/id.h"
#include "core/port.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace vantrel::proxy {
namespace {

const logger::Logger kLog("proxy.handler");

namespace http = boost::beast::http;

// duration_cast truncates toward zero, and a negative duration gives a negative count; callers
// that need a floor clamp it at 0.
std::int64_t Millis(net::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The status line joins code and reason text, so 504 becomes "504 " plus StatusText(504);
// content_type lets a caller leave out the Content-Type header.
rule::LocalAnswer PlainAnswer(int code, std::string_view body, bool content_type) {
  rule::LocalAnswer a;
  a.status_code = code;
  a.status = std::to_string(code) + " " + std::string(StatusText(code));
  if (content_type) a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::string(body);
  return a;
}

// Replaces the request's header fields by a rewritten list, keeping Host and
// the framing the body arrives with.
void ReplaceFields(net::RequestHead& req, const capture::Headers& headers) {
  // Read before the fields are replaced; an absent field reads as empty, so had_host keeps an
  // empty Host apart from a missing one.
  std::string host(req[http::field::host]);
  bool had_host = req.count(http::field::host) > 0;
  std::string te(req[http::field::transfer_encoding]);
  std::string cl(req[http::field::content_length]);
  http::fields fresh;
  if (had_host) fresh.set(http::field::host, host);
  for (const auto& [k, v] : headers) {
    // The body is framed as it arrives and the Host names where it goes; a
    // rewrite can change neither, nor the connection's own fields.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        EqualFold(k, "Host") || EqualFold(k, "Connection")) continue;
    // insert rather than set, so repeated names and their order survive.
    fresh.insert(k, v);
  }
  // The original framing is restored after the rewritten list, whatever the rewrite said about it.
  if (!te.empty()) fresh.set(http::field::transfer_encoding, te);
  if (!cl.empty()) fresh.set(http::field::content_length, cl);
  // Only the field-container base of the request is assigned, so method, target and version stay
  // as they were.
  static_cast<http::fields&>(req) = std::move(fresh);
}

}  // namespace

namespace {

// The canonical name of a field Beast knows, made once per name. Beast knows
// a name whatever its case, so the canonical form of the wire's spelling is
// that of Beast's own. Nearly every field of an exchange is a known one, and
// canonicalising each name anew was a third of the cost of the record's
// header tables.
std::string_view KnownCanonical(http::field f) {
  // Built once on first use; index 0, the unknown field, is left empty.
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(static_cast<std::size_t>(http::field::xref) + 1);
    for (std::size_t i = 1; i < t.size(); ++i)
      t[i] = CanonicalHeaderKey(http::to_string(static_cast<http::field>(i)));
    return t;
  }();
  const auto i = static_cast<std::size_t>(f);
  // Out of range, or index 0, gives an empty view, which makes the caller canonicalise the wire
  // name itself.
  return i < table.size() ? std::string_view(table[i]) : std::string_view();
}

}  // namespace

// Host and Transfer-Encoding are left out of the record, while repeated fields stay in wire order.
capture::Headers ToHeaders(const http::fields& f) {
  capture::Headers out;
  out.reserve(static_cast<std::size_t>(std::distance(f.begin(), f.end())));
  for (const auto& field : f) {
    auto name = field.name();
    if (name == http::field::host || name == http::field::transfer_encoding) continue;
    std::string_view known = name == http::field::unknown ? std::string_view() : KnownCanonical(name);
    if (!known.empty()) {
      out.emplace_back(std::string(known), std::string(field.value()));
    } else {
      out.emplace_back(CanonicalHeaderKey(field.name_string()), std::string(field.value()));
    }
  }
  return out;
}

// Each phase is 0 unless both of its ends were traced.
capture::TimingInfo TimingsFrom(const net::Trace& t, net::Clock::time_point now) {
  capture::TimingInfo ti;
  auto span = [](const auto& a, const auto& b) -> std::int64_t {
    return (a && b) ? Millis(*b - *a) : 0;
  };
  ti.dns_lookup = span(t.dns_start, t.dns_done);
  ti.tcp_connect = span(t.connect_start, t.connect_done);
  ti.tls_handshake = span(t.tls_start, t.tls_done);
  // When the connect end is known, request_sent counts from it and so includes the handshake:
  // connect done at 10 ms, TLS done at 40, request written at 45 gives 35, not 5.
  if (t.connect_done && t.wrote_request) ti.request_sent = Millis(*t.wrote_request - *t.connect_done);
  else ti.request_sent = span(t.tls_done, t.wrote_request);
  ti.waiting_ttfb = span(t.wrote_request, t.got_first_byte);
  // Left at its default when no first byte arrived.
  if (t.got_first_byte) ti.content_download = Millis(now - *t.got_first_byte);
  return ti;
}

// For intercepted traffic any error text containing "timeout" or "deadline exceeded" gives 504 and
// all other errors give 502. Otherwise the answer is 500 unless the text contains
// net::kResponseHeaderTimeout. The error text becomes the body.
rule::LocalAnswer ForwardFailedAnswer(std::string_view error, bool intercepted) {
  int code = 500;
  if (intercepted) {
    const bool timeout = error.find("timeout") != std::string_view::npos ||
                         error.find("deadline exceeded") != std::string_view::npos;
    code = timeout ? 504 : 502;
  } else if (error.find(net::kResponseHeaderTimeout) != std::string_view::npos) {
    code = 504;  // the origin took the request and never answered
  }
  return PlainAnswer(code, error, true);
}

// The access-denied answer carries no Content-Type header; the self-loop answer does.
rule::LocalAnswer AccessDeniedAnswer() { return PlainAnswer(403, kAccessDeniedBody, false); }
rule::LocalAnswer SelfLoopAnswer() { return PlainAnswer(403, kSelfLoopBody, true); }

// Each handler makes a new session id, and every record it builds carries that id.
CaptureHandler::CaptureHandler(std::shared_ptr<capture::Store> store,
                               std::shared_ptr<rule::Engine> rules,
                               std::shared_ptr<config::SharedConfig> cfg,
                               std::shared_ptr<process::Resolver> resolver)
    : store_(std::move(store)),
      rules_(std::move(rules)),
      session_id_(NewID()),
      session_text_(session_id_),
      cfg_(std::move(cfg)),
      resolver_(std::move(resolver)) {}

void CaptureHandler::SetOnCapture(CaptureCallback cb) {
  // An empty callback is stored as null so Publish skips it; the atomic store lets concurrent
  // Publish calls see either the old or the new callback.
  on_capture_.store(cb ? std::make_shared<const CaptureCallback>(std::move(cb)) : nullptr);
}

std::string CaptureHandler::RuleURL(const ProxyExchange& ex) {
  return rule::URLText(ex.url.scheme, ex.url.authority, ex.url.path, ex.url.query);
}

RequestPlan CaptureHandler::HandleRequest(ProxyExchange& ex, net::RequestHead& req,
                                          const config::Config& cfg) const {
  RequestPlan plan;
  // has_meta tells BuildRecord that start times exist and that duration and timing can be
  // computed.
  ex.has_meta = true;
  ex.start = Clock::now();
  ex.start_mono = net::Clock::now();
  plan.origin = net::Origin{ex.url.scheme, ex.url.host, ex.url.EffectivePort()};
  plan.target = ex.url.OriginTarget();

  // A denied request is answered before any rule match, so rules_matched stays false and
  // ResponseRewrites will match again if asked.
  if (!Allowed(ex.remote_addr, cfg.access_control)) {
    kLog.Warnf("access denied remote={} method={} url={}", ex.remote_addr, ex.method,
               ex.url_text);
    ex.request_headers = ToHeaders(req);
    plan.answer = AccessDeniedAnswer();
    return plan;
  }

  rule::MatchResult m;
  // With no engine, m stays default-constructed.
  if (rules_) m = rules_->Match(ex.method, RuleURL(ex));
  // Set even when nothing matched, so ResponseRewrites trusts the cached (possibly null) rewrites
  // instead of matching twice.
  ex.rules_matched = true;
  if (m.action == rule::ActionRewrite) ex.response_rewrites = m.rewrites;
  if (m.action != rule::ActionNone) {
    kLog.Debugf("rule matched action={} rule={} method={} url={}", static_cast<int>(m.action),
                m.rule_name, ex.method, ex.url_text);
  }
  switch (m.action) {
    case rule::ActionMapRemote: {
      auto t = rule::ParseRemoteTarget(m.redirect_to);
      // An unparsable target leaves origin, target and Host as the request had them.
      if (!t) break;
      // Default port follows the scheme: "https" with no port gives 443, and an explicit ":8443"
      // gives 8443.
      std::uint16_t port = t->scheme == "https" ? 443 : 80;
      if (!t->port.empty()) {
        auto p = ParsePort(t->port);
        if (!p) break;  // port 0 or past 65535: the rule cannot send anywhere
        port = *p;
      }
      plan.origin = net::Origin{t->scheme, t->host, port};
      plan.target = t->target;
      // The origin sees the mapped host's Host header rather than the client's.
      req.set(http::field::host, t->host_header);
      break;
    }
    case rule::ActionMapLocal:
      // Only the path is planned here; reading it and falling back on failure happen through
      // FileAnswerOrFallThrough.
      if (m.local) plan.local_file = m.local->local_path;
      break;
    case rule::ActionMock:
      plan.delay = m.delay;
      // The delay applies even when the rule carries no mock.
      if (m.mock) plan.answer = rule::MockAnswer(*m.mock);
      break;
    case rule::ActionRewrite:
      if (m.rewrites) {
        ex.request_headers = ToHeaders(req);
        rule::ApplyRewrites(ex.request_headers, *m.rewrites, "request");
        // Returning here keeps ex.request_headers as the rewritten list, including entries
        // ReplaceFields kept off the wire, instead of re-reading req below.
        ReplaceFields(req, ex.request_headers);
        return plan;
      }
      break;
    case rule::ActionThrottle:
      plan.delay = m.delay;
      break;
    case rule::ActionBlacklist:
      // Rules created as "block" promise a refusal; honour it.
      plan.answer = rule::BlockedAnswer();
      break;
    default:  // none, breakpoint: forward unchanged
      break;
  }
  ex.request_headers = ToHeaders(req);
  return plan;
}

std::optional<rule::LocalAnswer> CaptureHandler::FileAnswerOrFallThrough(
    const std::string& path, Result<std::string> contents) {
  // On a failed read the request is forwarded as if no map-local rule had matched.
  if (!contents) {
    kLog.Warnf("map-local file read failed, falling through path={} err={}", path,
               contents.error().message);
    return std::nullopt;
  }
  return rule::FileAnswer(path, std::move(*contents));
}

// Sequence and id are fresh on each call; timestamp is the wall clock now and BuildRecord may
// replace it with the exchange start.
std::shared_ptr<capture::CaptureRecord> CaptureHandler::NewRecord() {
  auto r = std::make_shared<capture::CaptureRecord>();
  r->sequence = NextSequence();
  r->id = NewID();
  r->session_id = session_text_;
  r->timestamp = Clock::now();
  return r;
}

std::shared_ptr<capture::CaptureRecord> CaptureHandler::BuildRecord(
    ProxyExchange& ex, ResponseFacts resp, net::Clock::time_point header_at,
    net::Clock::time_point now) {
  auto r = NewRecord();
  if (ex.has_meta) {
    r->timestamp = ex.start;
    // Measured on the monotonic clock from request start to when the response headers arrived,
    // clamped at 0.
    r->duration = std::max<std::int64_t>(0, Millis(header_at - ex.start_mono));
  }
  r->method = ex.method;
  r->url = ex.url_text;
  r->host = ex.host;
  r->path = UnescapePath(ex.url.path);
  r->protocol = ex.protocol;
  r->request_headers = std::move(ex.request_headers);
  r->request_body = std::move(ex.request_body);
  r->request_size = ex.request_size;
  r->status_code = resp.status_code;
  r->status_text = std::string(StatusText(resp.status_code));
  r->response_headers = std::move(resp.headers);
  // A negative size means unknown and falls back to the body length: size -1 with a 120-byte body
  // records 120.
  r->response_size =
      resp.size >= 0 ? resp.size : static_cast<std::int64_t>(resp.body.size());
  r->response_body = std::move(resp.body);
  if (ex.has_meta) r->timing = TimingsFrom(ex.trace, now);
  r->remote_addr = ex.remote_addr;
  r->tls = ex.url.scheme == "https";
  return r;
}

// The record is only built here; the caller decides whether to publish it.
std::shared_ptr<capture::CaptureRecord> CaptureHandler::BuildRefusedConnect(
    std::string_view target, std::string_view remote_addr, int status, std::string body) {
  auto r = NewRecord();
  r->method = "CONNECT";
  r->url = "https://" + std::string(target);
  r->host = StripPort(target);
  r->protocol = "HTTP/1.1";
  r->status_code = status;
  r->status_text = std::string(StatusText(status));
  r->response_body = std::move(body);
  r->response_size = static_cast<std::int64_t>(r->response_body.size());
  r->remote_addr = std::string(remote_addr);
  r->tls = true;
  return r;
}

void CaptureHandler::Publish(const capture::RecordPtr& rec, bool tunnel) const {
  if (store_) {
    auto st = store_->Add(rec);
    // A store failure is logged only; the capture callback still runs.
    if (!st) {
      if (tunnel)
        kLog.Errorf("failed to store tunnel capture id={} host={} err={}", rec->id, rec->host,
                    st.error().message);
      else
        kLog.Errorf("failed to store capture id={} url={} err={}", rec->id, rec->url,
                    st.error().message);
    }
  }
  if (tunnel) {
    kLog.Debugf("captured tunnel id={} host={}", rec->id, rec->host);
  } else {
    kLog.Debugf("captured id={} method={} url={} status={} duration={} req_size={} resp_size={}",
                rec->id, rec->method, rec->url, rec->status_code, rec->duration,
                rec->request_size, rec->response_size);
  }
  if (auto cb = on_capture_.load(std::memory_order_acquire)) (*cb)(rec);
}

void CaptureHandler::SetOnUpdate(UpdateCallback cb) {
  on_update_.store(cb ? std::make_shared<const UpdateCallback>(std::move(cb)) : nullptr);
}

// Published at once as 200 before the tunnel's outcome is known; TunnelFailed or Republish later
// replace it by id.
capture::RecordPtr CaptureHandler::RecordTunnel(std::string_view target) {
  auto r = NewRecord();
  r->method = "CONNECT";
  r->url = "https://" + std::string(target);
  r->host = StripPort(target);
  r->protocol = "HTTP/1.1";
  r->status_code = 200;
  r->status_text = "Connection Established";
  r->tls = true;
  r->is_tunnel = true;
  Publish(r, true);
  return r;
}

void CaptureHandler::Republish(const capture::RecordPtr& rec) const {
  // When a store exists and refuses the replacement, the update callback is skipped; with no store
  // it always runs.
  if (store_ && !store_->Replace(rec)) return;
  if (auto cb = on_update_.load(std::memory_order_acquire)) (*cb)(rec);
}

capture::RecordPtr CaptureHandler::TunnelFailed(const capture::RecordPtr& tunnel,
                                                std::string error, net::Clock::duration took) {
  // Records are never changed once stored: the outcome is a new record under
  // the same id that takes the old one's place.
  auto r = std::make_shared<capture::CaptureRecord>(*tunnel);
  r->status_code = 502;
  r->status_text = std::string(StatusText(502));
  r->response_headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r->response_body = std::move(error);
  r->response_size = static_cast<std::int64_t>(r->response_body.size());
  r->duration = std::max<std::int64_t>(0, Millis(took));
  if (store_) {
    if (auto st = store_->Replace(r); !st)
      kLog.Errorf("failed to update tunnel capture id={} host={} err={}", r->id, r->host,
                  st.error().message);
  }
  kLog.Debugf("tunnel failed id={} host={} err={}", r->id, r->host, r->response_body);
  // Unlike Republish, listeners are told even when the store failed to replace.
  if (auto cb = on_update_.load(std::memory_order_acquire)) (*cb)(r);
  return r;
}

std::shared_ptr<const std::vector<rule::RewriteAction>> CaptureHandler::ResponseRewrites(
    const ProxyExchange& ex) const {
  if (!rules_) return nullptr;
  // Reuses what HandleRequest cached; only exchanges without that cache trigger a second match.
  if (ex.rules_matched) return ex.response_rewrites;
  auto m = rules_->Match(ex.method, RuleURL(ex));
  if (m.action != rule::ActionRewrite) return nullptr;
  return m.rewrites;
}

// Returns in unchanged when there is nothing to rewrite; otherwise it copies into out and returns
// a reference to it, so the caller's out must outlive the result.
const capture::Headers& CaptureHandler::ResponseHeadersOut(const ProxyExchange& ex,
                                                           const capture::Headers& in,
                                                           capture::Headers& out) const {
  auto rewrites = ResponseRewrites(ex);
  if (!rewrites) return in;
  out = in;
  rule::ApplyRewrites(out, *rewrites, "response");
  return out;
}

}  // namespace vantrel::proxy
