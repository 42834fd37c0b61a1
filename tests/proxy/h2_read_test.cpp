// H2ReadReceived: the records an h2 reader takes straight off the SSL after
// its asynchronous read. A TLS connection in memory: the peer's SSL writes
// records into its own BIO pair, and the test moves the bytes to the reader's
// pair as the socket would, whole or cut short.

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert/ca.h"
#include "cert/dynamic.h"
#include "proxy/h2_session.h"

namespace vantrel::proxy {
namespace {

class Wire {
 public:
  Wire() {
    auto ca = cert::GenerateCA();
    EXPECT_TRUE(ca.has_value());
    auto leaf = cert::SignLeaf(**ca, "example.test");
    EXPECT_TRUE(leaf.has_value());
    leaf_ = *leaf;
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    reader_ = Make(leaf_->ctx.get(), &reader_net_);
    peer_ = Make(client_ctx_, &peer_net_);
    SSL_set_accept_state(reader_);
    SSL_set_connect_state(peer_);
    for (int i = 0; i < 20 && !(SSL_is_init_finished(reader_) && SSL_is_init_finished(peer_));
         ++i) {
      SSL_do_handshake(peer_);
      Move(peer_net_, reader_net_);
      SSL_do_handshake(reader_);
      Move(reader_net_, peer_net_);
    }
    EXPECT_TRUE(SSL_is_init_finished(reader_) && SSL_is_init_finished(peer_));
    // The peer takes its tickets, so no bytes of the handshake are left over.
    char none[1];
    SSL_read(peer_, none, sizeof none);
  }
  ~Wire() {
    SSL_free(reader_);
    SSL_free(peer_);
    // The outer halves of the BIO pairs are the test's own.
    BIO_free(reader_net_);
    BIO_free(peer_net_);
    SSL_CTX_free(client_ctx_);
  }

  // What the peer sends, as bytes on the wire.
  std::string Records(const std::vector<std::string>& pieces, bool close = false) {
    for (const auto& p : pieces) SSL_write(peer_, p.data(), static_cast<int>(p.size()));
    if (close) SSL_shutdown(peer_);
    std::string out(BIO_ctrl_pending(peer_net_), '\0');
    BIO_read(peer_net_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  void Arrive(std::string_view bytes) {
    ASSERT_EQ(BIO_write(reader_net_, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  std::string Take(std::size_t cap) {
    std::string buf(cap, '\0');
    buf.resize(H2ReadReceived(reader_, buf.data(), cap));
    return buf;
  }
  SSL* reader() { return reader_; }

 private:
  static SSL* Make(SSL_CTX* ctx, BIO** net) {
    SSL* ssl = SSL_new(ctx);
    BIO* inner = nullptr;
    BIO_new_bio_pair(&inner, 1 << 16, net, 1 << 16);
    SSL_set_bio(ssl, inner, inner);
    return ssl;
  }
  static void Move(BIO* from, BIO* to) {
    char buf[4096];
    int n;
    while ((n = BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
  }

  cert::LeafPtr leaf_;
  SSL_CTX* client_ctx_ = nullptr;
  SSL *reader_ = nullptr, *peer_ = nullptr;
  BIO *reader_net_ = nullptr, *peer_net_ = nullptr;
};

TEST(H2ReadReceived, TakesTheWholeRecordsThatArrivedAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::size_t cut;  // bytes of the wire held back (0: all arrive)
    std::size_t cap;
    std::string first, second;  // taken now, then once the rest has arrived
  } cases[] = {
      {"all arrived", 0, 64, "onetwothree", ""},
      {"last record cut", 3, 64, "onetwo", "three"},
      {"buffer smaller than what arrived", 0, 4, "onet", "woth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    const std::string wire = w.Records({"one", "two", "three"});
    w.Arrive(std::string_view(wire).substr(0, wire.size() - c.cut));
    EXPECT_EQ(w.Take(c.cap), c.first);
    w.Arrive(std::string_view(wire).substr(wire.size() - c.cut));
    EXPECT_EQ(w.Take(c.cap), c.second);
  }
  Wire w;
  EXPECT_EQ(w.Take(64), "");  // nothing arrived: nothing read, nothing waited for
}

TEST(H2ReadReceived, TheCloseIsLeftForTheNextRead) {
  Wire w;
  w.Arrive(w.Records({"last words"}, true));
  EXPECT_EQ(w.Take(64), "last words");
  EXPECT_EQ(w.Take(64), "");
  // The stream's next asynchronous read meets the close as its end of file.
  char buf[8];
  EXPECT_EQ(SSL_read(w.reader(), buf, sizeof buf), 0);
  EXPECT_EQ(SSL_get_error(w.reader(), 0), SSL_ERROR_ZERO_RETURN);
}

}  // namespace
}  // namespace vantrel::proxy
