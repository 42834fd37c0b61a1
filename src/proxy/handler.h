#pragma once
// The capture pipeline: the request and response steps every proxied exchange
// passes (access control, rule actions, timing marks), the record built for
// every completed exchange and every CONNECT, and its announcement. The engine
// moves the bytes; everything here is plain data in, plain data out, so it can
// be tested without sockets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/record.h"
#include "capture/store.h"
#include "config/config.h"
#include "net/client.h"
#include "process/process.h"
#include "proxy/decide.h"
#include "proxy/server.h"
#include "rule/actions.h"
#include "rule/rules.h"

namespace vantrel::proxy {

inline constexpr std::string_view kAccessDeniedBody = "Access denied by Vantrel";
inline constexpr std::string_view kSelfLoopBody =
    "Vantrel does not forward requests to its own ports";

// One proxied exchange from the request step to its record (what the
// capture sees; the engine's I/O state lives elsewhere).
struct ProxyExchange {
  // The request as the engine received it (what the record shows).
  std::string method;
  TargetURL url;
  std::string url_text;  // absolute URL as text
  std::string host;      // the request's host as the client named it
  std::string protocol;  // "HTTP/1.1"
  std::int64_t request_size = 0;  // declared length; -1 chunked; 0 none
  std::string remote_addr;        // the client's address and port
  // The first bytes of the request body, up to the recording limit, kept as
  // the body streams through.
  std::string request_body;
  capture::Headers request_headers;  // as forwarded (set by the request step)
  // Timing marks; the trace is stamped by the outbound client.
  bool has_meta = false;
  // The rules' decision for the answer, taken with the request's (one match
  // per exchange): the response rewrites, or none.
  bool rules_matched = false;
  std::shared_ptr<const std::vector<rule::RewriteAction>> response_rewrites;
  TimePoint start{};
  net::Clock::time_point start_mono{};
  net::Trace trace;
};

// What the request step decided.
struct RequestPlan {
  // Answer locally instead of forwarding (access denied, mock, block).
  std::optional<rule::LocalAnswer> answer;
  // A local file to answer with; the engine reads it off the I/O threads and
  // calls FileAnswerOrFallThrough.
  std::optional<std::string> local_file;
  // Wait this long first (mock and throttle delays).
  std::chrono::nanoseconds delay{0};
  // Where to forward.
  net::Origin origin;
  std::string target;  // origin form
};

// The response as the record shows it.
struct ResponseFacts {
  int status_code = 0;
  capture::Headers headers;
  capture::Body body;  // what was kept (up to the recording limit)
  // The body's real length; -1: body.size().
  std::int64_t size = -1;
};

class CaptureHandler {
 public:
  CaptureHandler(std::shared_ptr<capture::Store> store, std::shared_ptr<rule::Engine> rules,
                 std::shared_ptr<config::SharedConfig> cfg,
                 std::shared_ptr<process::Resolver> resolver);

  // Request step, on the request head (the body streams later). `req` is the
  // head the engine will forward: the step stamps the start, fills the
  // recorded headers, may rewrite req's fields and Host, and says where to
  // send it or how to answer it.
  RequestPlan HandleRequest(ProxyExchange& ex, net::RequestHead& req,
                            const config::Config& cfg) const;

  // After the engine read a local file for plan.local_file: the file answer,
  // or nullopt with the warning when the read failed (then forward unchanged).
  static std::optional<rule::LocalAnswer> FileAnswerOrFallThrough(const std::string& path,
                                                                  Result<std::string> contents);

  // Builds the record of a completed exchange, taking the kept request body
  // and headers out of ex. `header_at` is when the response header arrived
  // (duration ends there), `now` when the body ended.
  std::shared_ptr<capture::CaptureRecord> BuildRecord(ProxyExchange& ex, ResponseFacts resp,
                                                      net::Clock::time_point header_at,
                                                      net::Clock::time_point now);

  // Record of a CONNECT refused before any tunnel (access control, self-loop):
  // method CONNECT, the given status, is_tunnel false.
  std::shared_ptr<capture::CaptureRecord> BuildRefusedConnect(std::string_view target,
                                                              std::string_view remote_addr,
                                                              int status, std::string body);

  // Stores the record, logs it, and calls the capture callback.
  void Publish(const capture::RecordPtr& rec, bool tunnel = false) const;

  // Puts `rec` in the place of the stored record with its id (records are
  // never changed once stored) and announces it as an update; nothing when
  // that record is gone (cleared or evicted).
  void Republish(const capture::RecordPtr& rec) const;

  // Records a CONNECT tunnel (every CONNECT, intercepted or not), before the
  // upstream connection is made.
  capture::RecordPtr RecordTunnel(std::string_view target);

  // The tunnel could not be opened (dial or certificate failure): replaces
  // its record in the store by the outcome the client received (502 with the
  // error text, `took` as the duration) and announces it as an update.
  capture::RecordPtr TunnelFailed(const capture::RecordPtr& tunnel, std::string error,
                                  net::Clock::duration took);

  // Response rewrites for the exchange (nullptr when none apply); matched
  // against the request as received.
  std::shared_ptr<const std::vector<rule::RewriteAction>> ResponseRewrites(
      const ProxyExchange& ex) const;
  // The response headers as the client gets them: `in` itself, or `out`
  // filled with a copy of `in` that the exchange's response rewrites changed.
  const capture::Headers& ResponseHeadersOut(const ProxyExchange& ex, const capture::Headers& in,
                                             capture::Headers& out) const;

  void SetOnCapture(CaptureCallback cb);
  void SetOnUpdate(UpdateCallback cb);
  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<process::Resolver>& resolver() const { return resolver_; }
  // The rule-matching URL text of an exchange.
  static std::string RuleURL(const ProxyExchange& ex);

 private:
  std::int64_t NextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Every record starts here: sequence, id, session and timestamp.
  std::shared_ptr<capture::CaptureRecord> NewRecord();

  std::shared_ptr<capture::Store> store_;
  std::shared_ptr<rule::Engine> rules_;
  std::atomic<std::int64_t> sequence_{0};
  std::string session_id_;
  capture::SharedText session_text_;  // one block for the session id of every record
  std::atomic<std::shared_ptr<const CaptureCallback>> on_capture_;
  std::atomic<std::shared_ptr<const UpdateCallback>> on_update_;
  std::shared_ptr<config::SharedConfig> cfg_;
  std::shared_ptr<process::Resolver> resolver_;
};

// Header list of a Beast message in canonical names, without the fields the
// record never shows (Host is the request's host; Transfer-Encoding is framing).
capture::Headers ToHeaders(const boost::beast::http::fields& f);

// Timings in whole milliseconds from a trace; `now` ends content_download.
capture::TimingInfo TimingsFrom(const net::Trace& t, net::Clock::time_point now);

// What a client gets when its request could not be forwarded: 500 for plain
// requests (the engine's answer), 504 inside interceptions when the upstream
// timed out, else 502; the error text as a plain-text body.
rule::LocalAnswer ForwardFailedAnswer(std::string_view error, bool intercepted);

// The access-denied answer: 403 "403 Forbidden", no headers.
rule::LocalAnswer AccessDeniedAnswer();
// The answer to a request for one of the proxy's own ports.
rule::LocalAnswer SelfLoopAnswer();

}  // namespace vantrel::proxy
