/*
 * Provides in-process test peers: an HTTP/1.1 server on a loopback port chosen by the kernel,
 * whose behaviour for each request comes from a Handler; a throwaway CA and leaf certificate
 * written as PEM files; and a UDP responder that answers A queries from a map. The Upstream
 * constructor binds the acceptor and then runs an io_context on its own thread. Accept spawns one
 * Handle coroutine per connection, which optionally completes a TLS handshake and then runs Serve.
 * Serve reads requests, keeps copies under the mutex for requests(), and writes the Reply's parts.
 * The connection and end counters live in Upstream, and Impl reaches them through raw pointers.
 * FakeDNS polls its socket with a 20 ms timeout so that its serving thread notices the
 * destructor's stop flag.
 */
#include "net/test_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace vantrel::nettest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Builds the whole response as one string with the placeholder reason phrase "X". Content-Length
// is always appended from body.size(), so a Content-Length passed in headers would appear twice.
// Example: RawResponse(200, "ok") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok".
std::string RawResponse(int code, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string s = "HTTP/1.1 " + std::to_string(code) + " X\r\n";
  for (const auto& [k, v] : headers) s += k + ": " + v + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return s;
}

// Polls pred every 2 ms until the deadline. The final call after the loop gives pred one last
// chance, so a limit of zero still evaluates it once.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

struct Upstream::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  std::shared_ptr<ssl::context> tls;
  std::thread thread;
  // Guards only seen. It is mutable so that the const requests() can lock it from the test thread
  // while the io thread appends.
  mutable std::mutex mu;
  std::vector<UpRequest> seen;
  // Point at Upstream's atomics. The constructor sets them before the io thread starts, so the
  // coroutines never see them null.
  std::atomic<int>* connections = nullptr;
  std::atomic<int>* ended = nullptr;

  template <class S>
  asio::awaitable<void> Serve(S& s, int conn) {
    beast::flat_buffer buf;
    for (int nth = 0;; ++nth) {
      UpRequest req;
      error_code ec;
      co_await http::async_read(s, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        // The copy is stored before the handler runs, so requests() also sees requests that the
        // handler answers with hang.
        std::lock_guard lk(mu);
        seen.push_back(req);
      }
      Reply r = handler(req, conn, nth);
      // Waits for a single byte or an error, usually the client closing, and then returns without
      // writing anything.
      if (r.hang) {
        char c;
        co_await s.async_read_some(asio::buffer(&c, 1),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      for (std::size_t i = 0; i < r.parts.size(); ++i) {
        // When gate is set, each part after the first waits for it by polling every 2 ms on a
        // timer rather than blocking, so the io thread keeps serving other connections. After 10 s
        // the part is written anyway.
        if (i > 0 && r.gate) {
          asio::steady_timer t(io);
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!r.gate() && std::chrono::steady_clock::now() < end) {
            t.expires_after(std::chrono::milliseconds(2));
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
        }
        co_await asio::async_write(s, asio::buffer(r.parts[i]),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      // Once the parts are written, the connection becomes a byte echo until a read or write
      // fails. The loop never reaches the close check or another HTTP request.
      if (r.echo) {
        // Bytes that arrived with the request header belong to the new protocol.
        std::string pending = beast::buffers_to_string(buf.data());
        // Emptying buf stops these bytes from being parsed later as another HTTP request.
        buf.consume(buf.size());
        char data[4096];
        for (;;) {
          if (!pending.empty()) {
            co_await asio::async_write(s, asio::buffer(pending),
                                       asio::redirect_error(asio::use_awaitable, ec));
            pending.clear();
            if (ec) co_return;
          }
          std::size_t n = co_await s.async_read_some(asio::buffer(data),
                                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          pending.assign(data, n);
        }
      }
      // Ends the connection after the parts are written. With no parts, the client gets no answer
      // at all.
      if (r.close) co_return;
    }
  }

  asio::awaitable<void> Accept() {
    // Numbers connections from 0 in accept order. The counter is bumped before Handle is spawned,
    // so connections() can already include a connection whose handling has not started. The first
    // accept error ends the loop.
    for (int conn = 0;; ++conn) {
      error_code ec;
      tcp::socket sock =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      connections->fetch_add(1);
      asio::co_spawn(io, Handle(std::move(sock), conn), asio::detached);
    }
  }

  asio::awaitable<void> Handle(tcp::socket sock, int conn) {
    // On the plain path the socket is shut down in both directions once Serve returns, and only
    // then counted as ended.
    if (!tls) {
      co_await Serve(sock, conn);
      error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      ended->fetch_add(1);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    error_code ec;
    co_await s.async_handshake(ssl::stream_base::server,
                               asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake returns before ended is bumped, so ended() counts only TLS connections
    // that reached Serve and returned from it.
    if (ec) co_return;
    co_await Serve(s, conn);
    ended->fetch_add(1);
  }
};

Upstream::Upstream(Handler h, std::shared_ptr<ssl::context> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  impl_->tls = std::move(tls);
  impl_->connections = &connections_;
  impl_->ended = &ended_;
  // Binding to port 0 lets the kernel pick a free port. It is read back into port_ before the
  // constructor returns, and the io thread starts last, after every Impl field is set.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Upstream::~Upstream() {
  // stop() makes run() return and join waits for the thread. Coroutines still suspended are
  // destroyed with io instead of finishing, so their ended increments do not happen.
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<UpRequest> Upstream::requests() const {
  // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
  // appending.
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

// ---- certificates

namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Without an issuer the certificate is self-signed: the issuer name is its own subject and it is
// signed with key. Otherwise it is signed with issuer_key under the issuer's subject. Validity
// runs from one hour ago to one day ahead, and the static serial gives each certificate made in
// the process a different number.
X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::string& san) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension context gets the issuer certificate, or the certificate itself when it is
  // self-signed, as the source of issuer information.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  // A CA gets certificate-signing key usage. A leaf gets serverAuth, plus subject alternative
  // names only when san is non-empty.
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add(NID_subject_alt_name, san);
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

// A null cert or key skips that part. The key is written unencrypted.
void WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestPKI MakePKI(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  TestPKI p;
  char tmpl[] = "/tmp/vantrel-net-pki-XXXXXX";
  p.dir = mkdtemp(tmpl);
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "Test CA", nullptr, nullptr, true, "");
  EVP_PKEY* leaf_key = NewKey();
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  X509* leaf = NewCert(leaf_key, dns_names.empty() ? "leaf" : dns_names[0], ca, ca_key, false, san);
  p.ca_file = p.dir + "/ca.pem";
  p.leaf_cert = p.dir + "/leaf.pem";
  p.leaf_key = p.dir + "/leaf-key.pem";
  WritePEM(p.ca_file, ca, nullptr);
  WritePEM(p.leaf_cert, leaf, nullptr);
  WritePEM(p.leaf_key, nullptr, leaf_key);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
  return p;
}

std::shared_ptr<ssl::context> TestPKI::ServerContext() const {
  // Builds a new context on each call from the leaf certificate chain and its key.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(leaf_cert);
  ctx->use_private_key_file(leaf_key, ssl::context::pem);
  return ctx;
}

void TestPKI::Remove() const { std::filesystem::remove_all(dir); }

// ---- DNS

FakeDNS::FakeDNS(std::map<std::string, std::string> a_records) : records_(std::move(a_records)) {
  // UDP socket bound to loopback port 0. getsockname then reads back the port the kernel chose,
  // and the serving thread starts last.
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeDNS::~FakeDNS() {
  // Serve checks stop_ after each poll of at most 20 ms, so join returns soon. The socket is
  // closed only once the thread no longer uses it.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeDNS::Serve() {
  // Handles one datagram per iteration. Packets shorter than the 12-byte header are dropped
  // without being counted.
  unsigned char q[512];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12) continue;
    // Counts every datagram that has a full header, including those dropped later for a short
    // question and those answered with NXDOMAIN.
    queries_++;
    // Question: labels from byte 12, then type and class.
    std::string name;
    std::size_t i = 12;
    // Joins the length-prefixed labels with dots. Example: 6 "origin" 4 "test" 0 gives
    // "origin.test".
    while (i < static_cast<std::size_t>(n) && q[i] != 0) {
      std::size_t l = q[i];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(q + i + 1), l);
      i += l + 1;
    }
    // Example: the name "a.b" occupies bytes 12 to 16, with the zero label at 16, so qend is 21.
    std::size_t qend = i + 5;  // zero label, type, class
    if (qend > static_cast<std::size_t>(n)) continue;
    int qtype = (q[i + 1] << 8) | q[i + 2];
    // The reply starts as a copy of the header and question. Only the flags and counts are
    // rewritten, so the query ID stays the same.
    std::string out(reinterpret_cast<char*>(q), qend);
    out[2] = static_cast<char>(0x81 | (q[2] & 0x01));  // response, recursion desired as asked
    out[3] = static_cast<char>(0x80);                  // recursion available, no error
    out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
    // Exact string lookup, so the letter case of the question must match the map key. A known name
    // with a qtype other than 1 gets no error and no answer record.
    auto it = records_.find(name);
    if (it == records_.end()) {
      out[3] = static_cast<char>(0x83);  // NXDOMAIN
    } else if (qtype == 1) {
      in_addr addr{};
      inet_pton(AF_INET, it->second.c_str(), &addr);
      out[7] = 1;
      const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      out.append(reinterpret_cast<const char*>(rr), sizeof rr);
      out.append(reinterpret_cast<const char*>(&addr), 4);
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace vantrel::nettest
