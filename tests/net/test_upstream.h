#pragma once
// In-process peers for the outbound client's tests: an HTTP upstream (plain or
// TLS) on 127.0.0.1:0 whose answers are scripted as raw bytes, a throwaway CA
// with a leaf certificate, and a fake DNS server.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::nettest {

using UpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What the upstream does with one request.
struct Reply {
  std::vector<std::string> parts;  // written in order; each after the first waits for gate()
  std::function<bool()> gate;
  bool close = false;  // close the connection after writing (no parts: close without answer)
  bool hang = false;   // write nothing and keep the connection open until the client leaves
  bool echo = false;   // afterwards copy every byte received back to the client
};

// conn: index of the accepted connection (0-based); nth: index of the request on it.
using Handler = std::function<Reply(const UpRequest&, int conn, int nth)>;

// "HTTP/1.1 <code> <text>\r\n" + headers + Content-Length + body.
std::string RawResponse(int code, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

class Upstream {
 public:
  // tls: the server context (nullptr for plain HTTP).
  explicit Upstream(Handler h, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~Upstream();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Connections this side has finished with (shut down after its last answer).
  int ended() const { return ended_.load(); }
  std::vector<UpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
};

// A CA and a leaf signed by it, as PEM files in a fresh temporary directory.
struct TestPKI {
  std::string dir;
  std::string ca_file;    // CA certificate
  std::string leaf_cert;  // leaf chain
  std::string leaf_key;
  std::shared_ptr<boost::asio::ssl::context> ServerContext() const;
  void Remove() const;  // deletes dir
};
// The leaf names: DNS names and IP addresses as subject alternative names.
TestPKI MakePKI(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

// Answers A queries from a table over UDP on 127.0.0.1:0; other names get
// NXDOMAIN and AAAA queries an empty answer.
class FakeDNS {
 public:
  explicit FakeDNS(std::map<std::string, std::string> a_records);
  ~FakeDNS();
  std::uint16_t port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  void Serve();
  std::map<std::string, std::string> records_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Waits until pred() holds or the deadline passes.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vantrel::nettest
