#pragma once
// Internal: one accepted client connection, served by one coroutine on the
// connection's strand: plain proxy requests, CONNECT tunnels and intercepted
// TLS, each exchange passing the capture pipeline. The upstream side of an
// exchange runs on the same strand (the outbound client drives its sockets
// from its caller's executor), so an exchange never hops between threads.
//
// The jobs live in separate files: the request loop and the exchange
// (client_connection.cpp), tunnels (tunnel.cpp), TLS interception
// (intercept.cpp). Stream-generic members are instantiated there for the
// two client streams: the plain socket and TLS over it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "asio/deadline.h"
#include "proxy/engine.h"

namespace vantrel::proxy {

using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Requests read inside an intercepted CONNECT: their targets are made
// absolute with this scheme and the CONNECT's host.
struct Interception {
  std::string_view scheme;  // "https", or "http" when the client spoke plain HTTP
  std::string connect_host;
};

// Which local process opened the connection: looked up from accept on, never
// waited for beyond a short bound (client_connection.cpp).
struct Attribution;

struct H2Conn;
struct H2Stream;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  ClientConnection(std::shared_ptr<Engine> e, std::shared_ptr<Listener> l,
                   boost::asio::ip::tcp::socket s);
  ~ClientConnection();

  awaitable<void> Run();

  // Stopping, or retired by an SSL change: end after the current exchange.
  // A connection that has not read its first request yet has decided
  // nothing under the old settings and is never retired: closing it would
  // fail its first request, which no client retries.
  bool Retired() const;

  // Thread-safe: ends the connection now when it is idle or splicing and
  // retired (or always with force); a busy one ends after its current exchange.
  void RequestClose(bool force);

 private:
  enum class State { kIdle, kBusy, kSplice };
  enum class ReadResult { kOk, kClosed };

  // Reads requests one after another until the connection ends (plain
  // requests, or the requests inside an interception).
  template <class S>
  awaitable<void> ServeRequests(S& s, const Interception* mitm);
  // Reads a request head (answering 400/431 to what cannot be read).
  template <class S>
  awaitable<ReadResult> ReadRequest(S& s, std::optional<RequestParser>& p);
  // One exchange from the request head to its record; whether the
  // connection may carry another request.
  template <class S>
  awaitable<bool> ServeExchange(S& s, RequestParser& p, TargetURL url, std::string host,
                                const Interception* mitm);
  // Writes a and b; false when the client is gone.
  template <class S>
  awaitable<bool> WriteAll(S& s, std::string_view a, std::string_view b = {});
  template <class S>
  awaitable<void> Splice(S& s, net::RawStream& up);

  awaitable<void> HandleConnect(RequestParser& p);
  awaitable<void> RefuseConnect(const std::string& target, std::string_view body);
  awaitable<void> Intercept(const std::string& target, capture::RecordPtr tunnel,
                            net::Clock::time_point started);

  // The rules' decision for a request head, with its side effects done: a
  // local file read on the worker pool, the rule's delay waited, and a
  // request aimed at this proxy turned into the self-loop answer.
  awaitable<RequestPlan> PlanRequest(ProxyExchange& ex, net::RequestHead& req,
                                     const config::Config& cfg);
  // Its parts: whether the plan waits (a file to read, a delay), the wait,
  // and the self-loop refusal.
  static bool PlanWaits(const RequestPlan& plan);
  awaitable<void> WaitPlan(ProxyExchange& ex, RequestPlan& plan);
  void RefuseSelf(const ProxyExchange& ex, RequestPlan& plan);

  // HTTP/2 after an "h2" handshake (h2_session.cpp): the session until it
  // ends, its reader, and one request stream's exchange.
  awaitable<void> ServeH2(TlsStream& s, Interception mitm);
  awaitable<void> H2Reader(TlsStream& s, std::shared_ptr<H2Conn> h);
  awaitable<void> ServeH2Stream(std::shared_ptr<H2Conn> h, std::shared_ptr<H2Stream> st);
  // Sends one stream's exchange to its origin over HTTP/2 (h2_upstream.cpp)
  // and relays the answer; false, with nothing sent, when the origin does
  // not speak HTTP/2 (the caller goes on over HTTP/1.1).
  awaitable<bool> ForwardH2(std::shared_ptr<H2Conn> h, std::shared_ptr<H2Stream> st,
                            ProxyExchange& ex, RequestPlan& plan, net::RequestHead& req,
                            bool has_body);
  // The proxy's own answer on a stream (a rule's, a failed forward's):
  // recorded and published, then sent as the HTTP/1.1 path sends it.
  awaitable<void> H2AnswerOwn(H2Conn& h, H2Stream& st, ProxyExchange& ex,
                              rule::LocalAnswer answer, bool head);

  // Attaches the process (waiting at most the bound) and publishes the record.
  awaitable<void> AttributeAndPublish(std::shared_ptr<capture::CaptureRecord> rec);
  // Whether there is nothing to wait for: the lookup ended, or a slow one was
  // waited for once already. Then Publish is called straight away (nearly
  // every exchange), without a coroutine frame for a wait that cannot come.
  bool AttributionSettled();
  // Publishes the record with whatever the lookup found; a lookup still
  // running names the process later, as an update.
  void Publish(const std::shared_ptr<capture::CaptureRecord>& rec);
  void StartAttribution();
  void CloseSocket();

  template <class S>
  friend class ClientBody;

  std::shared_ptr<Engine> e_;
  std::shared_ptr<Listener> l_;
  std::atomic<bool> fresh_{true};
  std::atomic<std::uint64_t> epoch_{0};  // the listener's epoch at the first request
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buf_;
  Deadline deadline_;
  std::string remote_;
  State state_ = State::kBusy;  // read and written on the strand only
  net::RawStream* splice_up_ = nullptr;
  net::Canceller* upstream_ = nullptr;  // the exchange in flight, if any
  std::shared_ptr<Attribution> attribution_;
  bool attribution_waited_ = false;
  std::shared_ptr<H2Conn> h2_;  // while an HTTP/2 session runs
};

}  // namespace vantrel::proxy
