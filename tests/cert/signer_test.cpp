#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "cert/dynamic.h"
#include "cert/test_util.h"
#include "core/strings.h"

namespace vantrel::cert {
namespace {

using testing::RunCommand;
using testing::TempDir;
using testing::WriteText;

std::string CN(const X509* x) {
  char buf[512] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

class SignerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = GenerateCA();
    ASSERT_TRUE(ca);
    ca_ = *ca;
  }
  void SetUp() override {
    signer_ = NewDynamicSigner(std::make_shared<SharedCA>(ca_));
    ASSERT_TRUE(ca_->Save(dir_ / "ca.pem", dir_ / "ca-key.pem"));
  }
  LeafPtr Sign(const std::string& host) {
    auto leaf = signer_->SignHost(host);
    EXPECT_TRUE(leaf) << host << ": " << (leaf ? "" : leaf.error().message);
    return leaf ? *leaf : nullptr;
  }
  std::string LeafFile(const LeafPtr& leaf, const std::string& name) {
    WriteText(dir_ / name, CertificatePEM(leaf->leaf.get()));
    return dir_ / name;
  }

  static inline CAPtr ca_;
  TempDir dir_;
  std::shared_ptr<DynamicSigner> signer_;
};

TEST_F(SignerTest, LeafProfile) {
  struct Case {
    std::string host;
    std::string san;  // as `openssl x509 -text` prints it
  };
  const Case cases[] = {
      {"example.com", "DNS:example.com\n"},
      // An IP literal keeps its DNS name and gains the address.
      {"127.0.0.1", "DNS:127.0.0.1, IP Address:127.0.0.1\n"},
      {"[::1]:8443", "DNS:::1, IP Address:0:0:0:0:0:0:0:1\n"},
  };
  for (const Case& c : cases) {
    LeafPtr leaf = Sign(c.host);
    ASSERT_TRUE(leaf);
    std::string file = LeafFile(leaf, "leaf.pem");
    auto text = RunCommand("openssl x509 -in " + file + " -noout -text");
    ASSERT_EQ(text.status, 0) << text.output;
    for (const std::string& want : std::vector<std::string>{
             "Issuer: O = Vantrel, CN = Vantrel CA", "ASN1 OID: prime256v1",
          "Signature Algorithm: ecdsa-with-SHA256",
          "X509v3 Key Usage: critical\n                Digital Signature\n",
          "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
          "X509v3 Subject Alternative Name: \n                " + c.san})
      EXPECT_NE(text.output.find(want), std::string::npos) << c.host << ": " << want << "\n"
                                                           << text.output;
    EXPECT_EQ(text.output.find("CA:TRUE"), std::string::npos);
    EXPECT_EQ(CN(leaf->leaf.get()), StripPort(c.host));
    EXPECT_EQ(testing::ValiditySeconds(leaf->leaf.get()), 365L * 86400 + 3600);
    auto verify = RunCommand("openssl verify -CAfile " + (dir_ / "ca.pem") + " " + file);
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(X509_cmp(leaf->root.get(), ca_->certificate.get()), 0);
  }
}

TEST_F(SignerTest, CacheKeyIsHostWithoutPortCaseSensitive) {
  LeafPtr with_port = Sign("example.com:443");
  LeafPtr bare = Sign("example.com");
  EXPECT_EQ(with_port, bare);
  EXPECT_EQ(signer_->Cached("example.com:8443"), bare);

  LeafPtr upper = Sign("Example.com");
  EXPECT_NE(upper, bare);
  EXPECT_EQ(CN(upper->leaf.get()), "Example.com");
  EXPECT_EQ(signer_->Cached("EXAMPLE.COM"), nullptr);
}

TEST_F(SignerTest, LongHostNamesAreSigned) {
  const std::string host = std::string(70, 'a') + ".example.com";
  LeafPtr leaf = Sign(host);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(CN(leaf->leaf.get()), host);
}

// Simultaneous misses: every caller of one host waits for the same single
// signing (a browser opens six connections to a new host at once), while
// different hosts sign side by side.
TEST_F(SignerTest, ConcurrentMissesForOneHostSignOnce) {
  struct Case {
    const char* name;
    int threads;
    int hosts;  // callers spread over this many hosts
  };
  const Case cases[] = {{"one host", 12, 1}, {"three hosts", 12, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = NewDynamicSigner(std::make_shared<SharedCA>(ca_));
    std::vector<LeafPtr> got(c.threads);
    std::barrier start(c.threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.threads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto leaf = signer->SignHost("race" + std::to_string(i % c.hosts) + ".example:443");
        if (leaf) got[i] = *leaf;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(signer->SignedCount(), static_cast<std::uint64_t>(c.hosts));
    EVP_PKEY* root_key = X509_get0_pubkey(ca_->certificate.get());
    for (int i = 0; i < c.threads; ++i) {
      ASSERT_TRUE(got[i]);
      EXPECT_EQ(X509_verify(got[i]->leaf.get(), root_key), 1);
      EXPECT_EQ(got[i], signer->Cached("race" + std::to_string(i % c.hosts) + ".example"));
    }
  }
}

// The cache keeps the hosts used last, up to its bound: a client inventing
// names under an intercepted wildcard cannot grow it, and a host in use is
// never the one dropped.
TEST_F(SignerTest, CacheIsBoundedAndDropsTheLeastRecentlyUsed) {
  auto signer = NewDynamicSigner(std::make_shared<SharedCA>(ca_), {.max_leaves = 32});
  auto kept = signer->SignHost("kept.example");
  ASSERT_TRUE(kept);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(signer->SignHost("h" + std::to_string(i) + ".example"));
    // Used all along, so never the least recently used one.
    ASSERT_EQ(signer->Cached("kept.example"), *kept) << i;
  }
  EXPECT_LE(signer->Size(), 32u);
  EXPECT_GE(signer->Size(), 16u);
  EXPECT_FALSE(signer->Cached("h0.example"));
  EXPECT_TRUE(signer->Cached("h299.example"));
  // A dropped host is simply signed again.
  auto again = signer->SignHost("h0.example");
  ASSERT_TRUE(again);
  EXPECT_EQ(signer->SignedCount(), 302u);
}

// After a reset every host gets a leaf of the new root, also hosts signed
// before; a connection that still holds the old leaf keeps it intact.
TEST_F(SignerTest, ResetReSignsHostsSignedBefore) {
  LeafPtr before = Sign("old.example:443");
  ASSERT_EQ(signer_->Cached("old.example"), before);
  auto next = GenerateCA();
  ASSERT_TRUE(next);
  signer_->ca()->Replace(*next);

  EXPECT_EQ(signer_->Cached("old.example"), nullptr);
  for (const char* host : {"old.example", "new.example"}) {
    LeafPtr after = Sign(host);
    EXPECT_EQ(X509_verify(after->leaf.get(), X509_get0_pubkey((*next)->certificate.get())), 1)
        << host;
    EXPECT_EQ(X509_cmp(after->root.get(), (*next)->certificate.get()), 0) << host;
    EXPECT_EQ(Sign(host), after) << host;  // cached again
  }
  EXPECT_EQ(X509_verify(before->leaf.get(), X509_get0_pubkey(ca_->certificate.get())), 1);
  EXPECT_EQ(X509_cmp(before->root.get(), ca_->certificate.get()), 0);
}

// A TLS server on 127.0.0.1 serving one leaf context; answers "ok" to any request.
class TlsServer {
 public:
  explicit TlsServer(SSL_CTX* ctx) : ctx_(ctx) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[1024];
        int n;
        while (req.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
          req.append(buf, static_cast<std::size_t>(n));
        if (req.find("\r\n\r\n") != std::string::npos) {
          const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          SSL_write(ssl, resp, sizeof resp - 1);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(c);
    }
  }
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// Real clients trusting only ca.pem accept the interception, by name and by IP.
TEST_F(SignerTest, HandshakeWithClientsTrustingOnlyTheRoot) {
  const std::string ca_file = dir_ / "ca.pem";
  {
    LeafPtr leaf = Sign("example.com");
    TlsServer server(leaf->ctx.get());
    const std::string port = std::to_string(server.port());
    auto curl = RunCommand("curl -sS --noproxy '*' --max-time 20 --cacert " + ca_file +
                    " --resolve example.com:" + port + ":127.0.0.1 https://example.com:" + port +
                    "/");
    EXPECT_EQ(curl.status, 0) << curl.output;
    EXPECT_EQ(curl.output, "ok");

    // The chain served is [leaf, root].
    auto s_client = RunCommand("openssl s_client -connect 127.0.0.1:" + port +
                        " -servername example.com -verify_hostname example.com -CAfile " +
                        ca_file + " -verify_return_error -showcerts </dev/null");
    EXPECT_EQ(s_client.status, 0) << s_client.output;
    EXPECT_NE(s_client.output.find("Verify return code: 0 (ok)"), std::string::npos);
    std::size_t blocks = 0;
    for (std::size_t at = 0; (at = s_client.output.find("-----BEGIN CERTIFICATE-----", at)) !=
                             std::string::npos;
         ++at)
      ++blocks;
    EXPECT_EQ(blocks, 2u) << s_client.output;
  }
  {
    LeafPtr leaf = Sign("127.0.0.1");
    TlsServer server(leaf->ctx.get());
    auto curl = RunCommand("curl -sS --noproxy '*' --max-time 20 --cacert " + ca_file +
                    " https://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(curl.status, 0) << curl.output;
    EXPECT_EQ(curl.output, "ok");
  }
}

}  // namespace
}  // namespace vantrel::cert
