#pragma once
// The outbound HTTP/1.1 client: forwards the proxy's requests, sends replays
// and the program's own outbound calls.
//
// One Client is one transport configuration (dialer, upstream proxy, trust,
// time-outs) with its own pool of kept-alive connections per origin. It is
// immutable once built: to change the outbound path (an upstream proxy is
// switched on, a DNS dialer installed) build a new Client and swap the
// shared_ptr; exchanges already running finish on the old one.
//
//   auto client = std::make_shared<net::Client>(rt.io().get_executor(), net::ClientOptions{});
//   net::Trace trace;
//   auto res = co_await client->Send(origin, std::move(req), {.trace = &trace});
//
// Every operation is a coroutine that never blocks its thread (arguments are
// taken by value: the coroutine may start after the caller's temporaries are
// gone; pass named objects, see asio/run_on.h); failures are values whose
// messages read like "dial tcp 127.0.0.1:1: connect: connection refused".
//
// An exchange runs on its caller's executor when that is a strand (the
// proxy's connections are), so the proxy's hot path never hops; any other
// caller's exchange gets a strand of its own. Bodies pass through fixed
// buffers in both directions: a request body is pulled from a BodySource as
// it is written, a response body is handed out piece by piece (gzip the
// client asked for is decoded on the way).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/proxy_addr.h"

namespace vantrel::net {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
// A request without its body: method, target and fields.
using RequestHead = http::request_header<>;
using Response = http::response<http::string_body>;
using ResponseHeader = http::response_header<>;
using Socket = boost::asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;
template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Where a request is sent.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address; IPv6 without brackets
  std::uint16_t port = 0;

  // host ":" port, IPv6 hosts in brackets.
  std::string HostPort() const;
  // What a Host header carries: the port is left out when it is the scheme's default.
  std::string HostHeader() const;
  bool operator==(const Origin&) const = default;
};

// An absolute URL split for sending: its origin and its origin-form target ("/p?q").
struct ParsedURL {
  Origin origin;
  std::string target;
};
// Accepts http and https URLs only; the port defaults to 80 / 443.
Result<ParsedURL> ParseURL(std::string_view url);

// The proxy that HTTP_PROXY (http origins) or HTTPS_PROXY (https origins),
// or their lower-case forms, name (an HTTP or SOCKS5 proxy, credentials
// included); nullopt when unset, unparsable or an https:// proxy. getenv is
// injectable for tests.
std::optional<ProxyAddr> EnvironmentProxyFor(
    const Origin& origin, const std::function<const char*(const char*)>& getenv_fn = nullptr);
// Whether origin goes direct despite a proxy: loopback addresses and
// "localhost" always; else when no_proxy ("*", or a comma-separated list of
// hosts, domain suffixes with or without a leading dot, IP addresses,
// optionally with ":port") names it.
bool BypassProxy(std::string_view no_proxy, const Origin& origin);

// Connection trace of one exchange. Each mark is stamped when its event
// happens; a later event of the same kind overwrites the earlier stamp. A
// request sent on a kept-alive connection has no DNS, connect or TLS marks.
struct Trace {
  std::optional<Clock::time_point> dns_start, dns_done;
  std::optional<Clock::time_point> connect_start, connect_done;
  std::optional<Clock::time_point> tls_start, tls_done;
  std::optional<Clock::time_point> wrote_request;
  std::optional<Clock::time_point> got_first_byte;
  bool reused = false;  // the last attempt went out on a pooled connection
};

// Limits that a dial must respect.
struct DialContext {
  Trace* trace = nullptr;
  std::optional<Clock::time_point> deadline;
};

// Opens TCP connections. Implementations: the direct dialer, the DNS-aware
// dialer, the HTTP CONNECT dialer and the SOCKS5 dialer (dialer.h).
// A Dialer is used by many exchanges at once and must be safe for that.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to host:port (host is a name or an address literal) with a
  // socket on `ex`. Stamps the DNS and connect marks of ctx.trace.
  virtual Awaitable<Result<Socket>> Dial(boost::asio::any_io_executor ex, std::string host,
                                         std::uint16_t port, DialContext ctx) = 0;
};

// Resolves with the system resolver and connects to each address in turn.
std::shared_ptr<Dialer> NewDirectDialer();

// TCP keep-alive with probes after a minute of silence (dialled and accepted
// sockets), so a peer that vanished without a word is noticed.
void SetKeepAlive(Socket& s);

// The error of an exchange whose answer's header did not come within
// ClientOptions::response_header_timeout.
inline constexpr std::string_view kResponseHeaderTimeout =
    "net/http: timeout awaiting response headers";

struct ClientOptions {
  // How connections are opened; nullptr means NewDirectDialer().
  std::shared_ptr<Dialer> dialer;
  // A proxy every request goes through, reached with `dialer`. An HTTP proxy
  // ("http" or "https") gets plain requests in absolute form and https
  // origins through a CONNECT tunnel, with Proxy-Authorization: Basic on
  // both when it has credentials (never on a request inside a tunnel); a
  // SOCKS5 proxy carries every connection. Another protocol: direct.
  std::optional<ProxyAddr> proxy;
  // Without proxy: take the proxy from HTTP_PROXY / HTTPS_PROXY (or their
  // lower-case forms) as read when the client is built, except for origins
  // that NO_PROXY names and for loopback hosts.
  bool proxy_from_environment = false;

  // Servers are verified against the system trust store (OpenSSL's default
  // paths; SSL_CERT_FILE adds or replaces it). ca_file adds one more PEM bundle.
  bool verify = true;
  std::string ca_file;

  // The client asks for gzip itself when the caller's request carries no
  // Accept-Encoding, and hands back the decoded body without Content-Encoding
  // and Content-Length.
  bool disable_compression = false;

  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // From the request written to the end of the response header; 0 = none.
  std::chrono::milliseconds response_header_timeout{0};
  // A piece of a request body that the server does not take for this long
  // fails the exchange with "i/o timeout"; 0 = none.
  std::chrono::milliseconds body_timeout{0};
  // A response body that brings no bytes for this long fails its read with
  // "i/o timeout"; 0 = none. A progress limit, not a total one: a long
  // download that keeps moving is never cut.
  std::chrono::milliseconds response_body_timeout{0};
  // Kept-alive connections idle longer than this are closed, not reused.
  std::chrono::milliseconds idle_timeout{90000};
  std::size_t max_idle_per_origin = 64;
  std::size_t max_idle_total = 512;
  // Largest response header accepted, in bytes and in fields (0 = no field
  // limit). Beyond either the exchange fails with
  // "net/http: server response headers exceeded …; aborted".
  std::uint32_t header_limit = 1 << 20;
  std::size_t max_header_fields = 0;
};

// Lets its owner end an exchange early: Stop aborts the upstream connection
// the exchange holds, so a write or read waiting on it fails at once, and a
// dial in progress fails when it ends. The owner keeps it alive as long as
// the exchange and its ResponseStream, and calls Stop on the exchange's
// executor (the proxy's connection strand).
class Canceller {
 public:
  void Stop() {
    stopped_ = true;
    if (abort_) abort_();
  }
  bool Stopped() const { return stopped_; }

 private:
  friend struct UpstreamExchange;
  friend struct CancellerAccess;
  std::function<void()> abort_;
  bool stopped_ = false;
};

struct SendOptions {
  Trace* trace = nullptr;
  // The whole exchange, body included, must finish by then.
  std::optional<Clock::time_point> deadline;
  // Do only: redirects followed; one more fails with "stopped after N redirects".
  int max_redirects = 10;
  // Open only: ends the exchange from outside (may be null).
  Canceller* cancel = nullptr;
};

class Client;
struct UpstreamExchange;

// A kernel pipe that the middle of a large body passes through between two
// plain TCP sockets with splice(2): the bytes never enter the process, where
// the copy path reads each into a buffer and writes it out again. Linux
// only; elsewhere Open fails and callers copy. Holds at most its capacity
// (1 MiB when the system grants it, else the pipe's default), and is filled
// only when empty and drained whole, so a caller always knows what it holds.
class BodyPipe {
 public:
  // What an operation did: bytes moved, and the error that stopped it (eof
  // when the source ended before any byte came).
  struct Moved {
    boost::system::error_code ec;
    std::size_t n = 0;
  };

  BodyPipe() = default;
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Makes the pipe on first use; false when the system has none (or no
  // descriptors left), and from then on without trying again.
  bool Open();
  bool is_open() const { return w_ >= 0; }
  std::size_t capacity() const { return capacity_; }
  // Bytes in the pipe that no Drain has written yet.
  std::size_t held() const { return held_; }

  // Moves up to n bytes from `from` into the (empty) pipe, waiting until
  // some come; the error eof when the source has ended.
  Awaitable<Moved> Fill(Socket& from, std::size_t n);
  // Writes every byte held to `to`, waiting while it takes no more. On an
  // error the bytes left stay held and the pipe is of no further use.
  Awaitable<Moved> Drain(Socket& to);

 private:
  int r_ = -1, w_ = -1;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
  bool mask_sigpipe_ = false;  // the process does not ignore SIGPIPE
  bool refused_ = false;       // Open failed once
};

// A request body that arrives while it is sent. The client pulls it in pieces
// and frames it as the head says (Content-Length: the bytes as they are;
// Transfer-Encoding: chunked: each piece as a chunk).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the next piece into buf (at most n bytes); 0 means the body ended.
  virtual Awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) = 0;
  // Starts the body over for a retry on a fresh connection; false when bytes
  // already read cannot be had again (then a failed attempt is not retried).
  virtual bool Rewind() { return false; }
  // Whether the next piece may move with SpliceSome: it comes straight off a
  // plain TCP socket and nothing in the process needs to see it. Asked
  // before every piece; a source may start or stop offering it.
  virtual bool CanSplice() { return false; }
  // Moves the next piece (at most n bytes) into the empty pipe; 0 means the
  // body ended. Only called after CanSplice said yes.
  virtual Awaitable<Result<std::size_t>> SpliceSome(BodyPipe& pipe, std::size_t n);
};

// A raw two-way byte stream: the upstream connection after a
// "101 Switching Protocols" answer. Reads and writes may run concurrently
// (one of each at a time).
class RawStream {
 public:
  virtual ~RawStream() = default;
  // Bytes that arrived after the response header, to be passed on first.
  virtual std::string TakeBuffered() = 0;
  // Reads some bytes into buf; 0 means the peer closed.
  virtual Awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n) = 0;
  virtual Awaitable<Status> Write(std::string_view data) = 0;
  // Half-closes the sending side (TCP shutdown, or TLS close_notify).
  virtual Awaitable<void> CloseWrite() = 0;
  virtual void Close() = 0;
};

// An exchange whose response header has arrived and whose body has not been
// read yet. The connection goes back to the pool only when the body has been
// read to its end; dropping the stream earlier closes the connection.
class ResponseStream {
 public:
  explicit ResponseStream(std::unique_ptr<UpstreamExchange> ex);
  ~ResponseStream();
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;

  // Status and fields (gzip the client asked for is already undone here:
  // Content-Encoding and Content-Length are gone).
  ResponseHeader& header();
  // The body has neither a Content-Length nor chunked framing and ends only
  // when the server closes the connection.
  bool BodyUntilClose() const;
  // The body's length as it will be handed out, when the server declared it
  // and nothing is decoded on the way; nullopt otherwise.
  std::optional<std::uint64_t> BodyLength() const;
  // The next decoded body bytes, at most one buffer (64 KiB) at a time; an
  // empty view once the body has ended. The view is valid until the next call.
  Awaitable<Result<std::string_view>> ReadSome();
  // The same into the caller's buffer (at most n bytes, n > 0); 0 once the
  // body has ended. A body of declared length is read straight off the
  // connection into buf, without a copy on the way.
  Awaitable<Result<std::size_t>> ReadSome(char* buf, std::size_t n);
  // ReadSome(buf, n) when it needs no wait: the bytes that came with the head
  // of a body of declared length, or the body's end. nullopt when the next
  // piece must be read from the connection. Most answers are a few
  // kilobytes that arrive with their head: they then cost no coroutine.
  std::optional<std::size_t> ReadReady(char* buf, std::size_t n);
  // Whether the rest of the body may move with SpliceSome: a body of
  // declared length, nothing decoded on the way, over plain TCP, with no
  // byte of it left in the connection's read buffer.
  bool CanSplice() const;
  // Like ReadSome(buf, n), but the bytes go off the connection into the
  // (empty) pipe without entering the process. Same time-outs, same end:
  // 0 once the body has ended, and the connection goes back to the pool.
  Awaitable<Result<std::size_t>> SpliceSome(BodyPipe& pipe, std::size_t n);
  // Appends the next decoded body bytes to out; false once the body has ended.
  Awaitable<Result<bool>> Read(std::string& out);
  // Reads the rest of the body into a whole response.
  Awaitable<Result<Response>> ReadAll();
  // For 101 answers: takes the connection out of the client for a two-way copy.
  std::unique_ptr<RawStream> Detach();

 private:
  std::unique_ptr<UpstreamExchange> ex_;
};

class Client {
 public:
  // io: the context whose threads serve the client's sockets.
  Client(boost::asio::any_io_executor io, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange (no redirects). The request is sent as HTTP/1.1 to origin;
  // its target should be in origin form; a missing Host is set from origin.
  // A pooled connection that fails before the first response byte is
  // replaced by a fresh one once. Failures: the dial, TLS, write or read
  // error as text.
  Awaitable<Result<Response>> Send(Origin origin, Request req, SendOptions opt = {});
  // Same, handing back the response before its body is read.
  Awaitable<Result<ResponseStream>> SendStreaming(Origin origin, Request req, SendOptions opt = {});
  // Same with a streamed body: `body` (may be null: no body) is pulled while
  // the request is written and must outlive the call. The head's
  // Content-Length or Transfer-Encoding says how it is framed. A failed
  // attempt on a pooled connection is retried only while no body byte has
  // been taken from the source (or the source rewinds).
  Awaitable<Result<ResponseStream>> Open(Origin origin, RequestHead head, BodySource* body,
                                         SendOptions opt = {});
  // A client call on an absolute URL in req's target: follows up to
  // opt.max_redirects redirects and wraps failures as `Get "url": cause`.
  Awaitable<Result<Response>> Do(Request req, SendOptions opt = {});

  // Closes every idle pooled connection.
  void CloseIdle();
  // Idle connections held now (for tests and diagnostics).
  std::size_t IdleCount() const;
  // Connections opened so far (for tests and diagnostics).
  std::uint64_t DialCount() const;

  const ClientOptions& options() const;

 private:
  friend struct UpstreamExchange;
  friend struct ClientImpl;
  // Shared with exchanges still running, so the pool outlives a swapped-out Client.
  std::shared_ptr<struct ClientImpl> impl_;
};

}  // namespace vantrel::net
