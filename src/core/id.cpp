#include "core/id.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel {

void RandomBytes(void* buf, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    std::fputs("fatal: system random source failed\n", stderr);
    std::abort();
  }
}

namespace {

// Bumped in a forked child, so that its threads key new streams instead of
// repeating the ids their copies in the parent are about to hand out.
std::atomic<unsigned> g_fork_epoch{0};
[[maybe_unused]] const int g_atfork_registered = pthread_atfork(nullptr, nullptr, [] {
  g_fork_epoch.fetch_add(1, std::memory_order_relaxed);
});

// Each thread draws ids from its own ChaCha20 key stream, keyed once from the
// kernel's random source. An id then costs a copy out of a buffer; going
// through OpenSSL's shared generator for every id cost a lock, a getpid system
// call and a DRBG run. Bytes handed out are wiped from the buffer.
class IdStream {
 public:
  IdStream() : ctx_(EVP_CIPHER_CTX_new()) { Key(); }
  ~IdStream() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(buf_, sizeof buf_);
  }
  IdStream(const IdStream&) = delete;
  IdStream& operator=(const IdStream&) = delete;

  void Read(unsigned char* out, std::size_t n) {
    if (epoch_ != g_fork_epoch.load(std::memory_order_relaxed)) Key();
    while (n > 0) {
      if (pos_ == sizeof buf_) Refill();
      const std::size_t k = n < sizeof buf_ - pos_ ? n : sizeof buf_ - pos_;
      std::memcpy(out, buf_ + pos_, k);
      std::memset(buf_ + pos_, 0, k);
      pos_ += k;
      out += k;
      n -= k;
    }
  }

 private:
  static void Fatal() {
    std::fputs("fatal: system random source failed\n", stderr);
    std::abort();
  }

  void Key() {
    unsigned char seed[32 + 12];
    std::size_t got = 0;
    while (got < sizeof seed) {
      ssize_t r = ::getrandom(seed + got, sizeof seed - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        RandomBytes(seed, sizeof seed);  // no getrandom(2): OpenSSL finds a source
        got = sizeof seed;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    // EVP's ChaCha20 IV: a 32-bit little-endian block counter, then the nonce.
    unsigned char iv[16] = {};
    std::memcpy(iv + 4, seed + 32, 12);
    if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_chacha20(), nullptr, seed, iv) != 1) Fatal();
    OPENSSL_cleanse(seed, sizeof seed);
    epoch_ = g_fork_epoch.load(std::memory_order_relaxed);
    pos_ = sizeof buf_;
  }

  void Refill() {
    static const unsigned char kZeros[sizeof buf_] = {};
    int len = 0;
    if (EVP_EncryptUpdate(ctx_, buf_, &len, kZeros, sizeof buf_) != 1 ||
        len != static_cast<int>(sizeof buf_))
      Fatal();
    pos_ = 0;
  }

  EVP_CIPHER_CTX* ctx_;
  unsigned epoch_ = 0;
  std::size_t pos_ = 0;
  unsigned char buf_[1024];
};

void IdBytes(unsigned char* out, std::size_t n) {
  static thread_local IdStream stream;
  stream.Read(out, n);
}

}  // namespace

std::string NewID() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char b[16];
  IdBytes(b, sizeof b);
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

std::string NewUUIDv4() {
  unsigned char b[16];
  IdBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}

}  // namespace vantrel
