#pragma once
// The root certificate authority: certificate, key and PEM text of one
// generation, created once and kept in the data directory as ca.pem and
// ca-key.pem. A certificate reset swaps the whole record (SharedCA), so a
// reader never sees the certificate of one generation with the key of another.

#include <atomic>
#include <memory>
#include <string>

#include <openssl/types.h>

#include "core/error.h"
#include "logger/logger.h"

namespace vantrel::cert {

struct X509Free {
  void operator()(X509* x) const;
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
struct SSLCtxFree {
  void operator()(SSL_CTX* c) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

inline constexpr char kCACertFile[] = "ca.pem";
inline constexpr char kCAKeyFile[] = "ca-key.pem";

struct CA {
  X509Ptr certificate;   // parsed root certificate
  PKeyPtr private_key;   // ECDSA P-256
  std::string cert_pem;  // as written to or read from ca.pem

  // Writes the key as a SEC 1 "EC PRIVATE KEY" PEM block (0600), then cert_pem
  // (0644), each through a temporary file and a rename. The first failure is
  // returned: a failed key write leaves both files as they were; a failed
  // certificate write leaves the new key beside the old certificate, a pair
  // that LoadCA refuses.
  Status Save(const std::string& cert_path, const std::string& key_path) const;

  // The certificate alone, re-encoded: DER, and PEM as one "CERTIFICATE"
  // block. This is what leaves the program (downloads, trust stores, exports),
  // never cert_pem, which may hold other text of a hand-made ca.pem (a key,
  // even). For files this program wrote, CertificateBlock() == cert_pem.
  std::string CertificateDER() const;
  std::string CertificateBlock() const;
};
using CAPtr = std::shared_ptr<const CA>;

// New self-signed root: P-256, 128-bit random serial, CN "Vantrel CA" /
// O "Vantrel", valid from an hour ago for 3650 days, keyCertSign + cRLSign,
// critical CA:TRUE with pathlen 0, ecdsa-with-SHA256.
Result<CAPtr> GenerateCA();

// Takes the first PEM block of each file, whatever text precedes it and
// whatever its type, and parses it as an X.509 certificate / SEC 1 EC key.
// A key that does not belong to the certificate fails ("CA key does not match
// certificate"): leaves signed with it would fail every handshake.
Result<CAPtr> LoadCA(const std::string& cert_path, const std::string& key_path);

// Start-up: loads <data_dir>/ca.pem and ca-key.pem, or, when that fails for any
// reason, generates and saves a new CA, logging each step to `log` (the
// caller's logger). An error here means the program cannot start: generation
// or saving failed, already logged as "failed to generate CA" / "failed to
// save CA"; the message carries the same prefix and the cause.
Result<CAPtr> LoadOrCreateCA(const std::string& data_dir, const logger::Logger& log);

// The process-wide CA, replaceable in place. Get() hands out the current
// generation; callers keep the snapshot for as long as they use it.
class SharedCA {
 public:
  explicit SharedCA(CAPtr ca) : ca_(std::move(ca)) {}
  CAPtr Get() const { return ca_.load(std::memory_order_acquire); }
  void Replace(CAPtr ca) { ca_.store(std::move(ca), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const CA>> ca_;
};

// DER encoding of a certificate (empty on failure).
std::string CertificateDER(X509* cert);
// PEM text of a certificate ("CERTIFICATE" block).
std::string CertificatePEM(X509* cert);
// The subject's common name ("" when it has none).
std::string CommonName(X509* cert);

}  // namespace vantrel::cert
