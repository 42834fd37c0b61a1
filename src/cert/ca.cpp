/*
 * Creates, stores and reloads the root CA with OpenSSL. The detail helpers (key generation, random
 * serial, validity window, extensions, sign-and-reparse) are the steps GenerateCA is built from,
 * and leaf signing reuses them through the detail namespace. Each helper turns an OpenSSL failure
 * into a Fail carrying the oldest queued error text. LoadOrCreateCA tries LoadCA on the two
 * data-directory files first and falls back to GenerateCA followed by CA::Save, so an empty
 * directory gets a CA on first start. Private key bytes are wiped with OPENSSL_cleanse before
 * their buffers are released.
 */
#include "cert/ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "cert/x509_util.h"
#include "core/files.h"

namespace vantrel::cert {

void X509Free::operator()(X509* x) const { X509_free(x); }
void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void SSLCtxFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

namespace detail {

// Appends only the oldest queued OpenSSL error to the label, then empties the queue so a later
// call does not report this failure too; with an empty queue the label comes back alone, e.g.
// "validity".
std::string OpenSSLError(std::string_view what) {
  std::string msg(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

Result<PKeyPtr> NewP256Key() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSSLError("generate P-256 key"));
  return key;
}

// The serial is drawn as a 128-bit BIGNUM and converted into the ASN1_INTEGER the certificate
// already owns.
Status RandomSerial(X509* x) {
  BIGNUM* bn = BN_new();
  if (!bn) return Fail(OpenSSLError("serial number"));
  // Uniform in [0, 2^128).
  bool ok = BN_rand(bn, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  // The BIGNUM is freed before the result is checked, so neither the success nor the failure path
  // leaks it.
  BN_free(bn);
  if (!ok) return Fail(OpenSSLError("serial number"));
  return Ok();
}

Status SetValidity(X509* x, std::time_t now, long not_after_seconds) {
  // notBefore is set an hour before now, so a peer whose clock lags by up to an hour still accepts
  // a fresh certificate; notAfter counts from now by not_after_seconds.
  if (!ASN1_TIME_set(X509_getm_notBefore(x), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), now + not_after_seconds))
    return Fail(OpenSSLError("validity"));
  return Ok();
}

Status AddExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No config database is attached, so each value string must stand on its own; the issuer is
  // passed so values such as "keyid:always" can read the issuer's key identifier and "hash" the
  // subject's public key.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return Fail(OpenSSLError(std::string("extension ") + OBJ_nid2sn(nid)));
  // X509_add_ext stores its own copy, so the local extension is freed on both paths; -1 appends it
  // after any existing extensions.
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(OpenSSLError(std::string("extension ") + OBJ_nid2sn(nid)));
  return Ok();
}

// Signs x and parses the DER back, so what is kept is exactly what a peer reads.
Result<X509Ptr> SignAndReparse(X509* x, EVP_PKEY* key) {
  // X509_sign returns the signature length, 0 on error.
  if (X509_sign(x, key, EVP_sha256()) == 0) return Fail(OpenSSLError("sign certificate"));
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len <= 0) return Fail(OpenSSLError("encode certificate"));
  // d2i advances the pointer it is given, so a copy is advanced and der stays at the buffer start
  // for OPENSSL_free.
  const unsigned char* p = der;
  X509Ptr parsed(d2i_X509(nullptr, &p, len));
  OPENSSL_free(der);
  if (!parsed) return Fail(OpenSSLError("parse certificate"));
  return parsed;
}

}  // namespace detail

using namespace detail;

// With a null buffer pointer i2d allocates one; a failure clears the error queue and yields an
// empty string, which callers treat as the failure signal.
std::string CertificateDER(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

namespace {

// Any failure yields an empty string, which GenerateCA and Save check for.
std::string PEMBlock(const char* type, std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string out;
  if (PEM_write_bio(bio, type, "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) > 0) {
    char* data = nullptr;
    // The bytes remain owned by the BIO, so they are copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// The first PEM block of text, whatever precedes it and whatever its type.
Result<std::string> FirstPEMBlock(std::string_view text) {
  // The memory BIO reads text in place, so text must outlive it; it is freed right after the
  // single read.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return Fail(OpenSSLError("read PEM"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips text before the first BEGIN line and returns the decoded body; the block
  // type in name and any header are discarded.
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) {
    ERR_clear_error();
    return Fail("no PEM block found");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

}  // namespace

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Only the first CN entry is used when the subject has several.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the entry holds into newly allocated UTF-8 and returns its byte
  // length, negative on error.
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string CertificatePEM(X509* cert) { return PEMBlock("CERTIFICATE", CertificateDER(cert)); }

Result<CAPtr> GenerateCA() {
  auto key = NewP256Key();
  if (!key) return std::unexpected(key.error());

  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return Fail(OpenSSLError("new certificate"));
  if (auto s = RandomSerial(x.get()); !s) return std::unexpected(s.error());

  X509_NAME* name = X509_get_subject_name(x.get());
  // The same name becomes the issuer, which makes the root self-signed; length -1 lets OpenSSL
  // measure each literal.
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("Vantrel"), -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("Vantrel CA"), -1, -1,
                                  0) ||
      !X509_set_issuer_name(x.get(), name))
    return Fail(OpenSSLError("subject"));

  // 3650 days: 3650 * 24 * 3600 = 315,360,000 seconds, computed in long.
  if (auto s = SetValidity(x.get(), std::time(nullptr), 3650L * 24 * 3600); !s)
    return std::unexpected(s.error());
  // The public key is set before the extensions because the "hash" subject key identifier is
  // computed from it.
  if (!X509_set_pubkey(x.get(), key->get())) return Fail(OpenSSLError("public key"));

  // Path length 0 is written out explicitly, so the root may sign leaves only.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}})
    if (auto s = AddExtension(x.get(), x.get(), nid, value); !s) return std::unexpected(s.error());

  auto cert = SignAndReparse(x.get(), key->get());
  if (!cert) return std::unexpected(cert.error());

  // The record is filled only after every step succeeded, so a failure never returns a half-built
  // CA.
  auto ca = std::make_shared<CA>();
  ca->cert_pem = CertificatePEM(cert->get());
  if (ca->cert_pem.empty()) return Fail(OpenSSLError("encode certificate PEM"));
  ca->certificate = std::move(*cert);
  ca->private_key = std::move(*key);
  return CAPtr(std::move(ca));
}

Status CA::Save(const std::string& cert_path, const std::string& key_path) const {
  // The key goes first: when its write fails nothing has changed on disk.
  // i2d_PrivateKey writes an EC key in its traditional form: SEC 1 ECPrivateKey.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(private_key.get(), &der);
  if (len <= 0) return Fail(OpenSSLError("encode private key"));
  std::string pem = PEMBlock("EC PRIVATE KEY",
                            std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
  // The key's DER is wiped before being freed so key material does not linger in released memory;
  // the PEM text gets the same treatment after the write.
  OPENSSL_cleanse(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  if (pem.empty()) return Fail(OpenSSLError("encode private key PEM"));
  // Owner-only permissions for the key; the certificate below is world-readable.
  auto s = WriteFileAtomic(key_path, pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!s) return s;
  return WriteFileAtomic(cert_path, cert_pem, 0644);
}

std::string CA::CertificateDER() const { return cert::CertificateDER(certificate.get()); }
std::string CA::CertificateBlock() const { return CertificatePEM(certificate.get()); }

Result<CAPtr> LoadCA(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = ReadFile(cert_path);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto cert_der = FirstPEMBlock(*cert_text);
  if (!cert_der) return FailWrap("failed to decode CA certificate PEM", cert_der.error());
  // p is advanced by d2i and reused for the key below.
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der->size())));
  if (!cert) return Fail(OpenSSLError("parse CA certificate"));

  auto key_text = ReadFile(key_path);
  if (!key_text) return std::unexpected(key_text.error());
  auto key_der = FirstPEMBlock(*key_text);
  // The key file text is wiped as soon as its block is extracted, whether extraction worked or
  // not.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!key_der) return FailWrap("failed to decode CA key PEM", key_der.error());
  p = reinterpret_cast<const unsigned char*>(key_der->data());
  // EVP_PKEY_EC makes d2i_PrivateKey expect an EC key in the traditional form Save writes; other
  // key types fail here.
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(key_der->size())));
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (!key) return Fail(OpenSSLError("parse CA private key"));
  // Returns 1 only when the key matches the certificate's public key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("CA key does not match certificate");
  }

  auto ca = std::make_shared<CA>();
  ca->certificate = std::move(cert);
  ca->private_key = std::move(key);
  // The whole file text is kept, not just the parsed block, so any surrounding text stays in
  // cert_pem.
  ca->cert_pem = std::move(*cert_text);
  return CAPtr(std::move(ca));
}

Result<CAPtr> LoadOrCreateCA(const std::string& data_dir, const logger::Logger& log) {
  const std::string cert_path = JoinPath(data_dir, kCACertFile);
  const std::string key_path = JoinPath(data_dir, kCAKeyFile);
  // Any load failure, a missing file as much as a mismatched pair, leads to a new CA that replaces
  // both files.
  auto loaded = LoadCA(cert_path, key_path);
  if (loaded) {
    log.Info("loaded existing CA certificate", "path", cert_path);
    return loaded;
  }
  log.Info("no existing CA found, generating new one", "err", loaded.error());
  auto ca = GenerateCA();
  if (!ca) {
    log.Error("failed to generate CA", "err", ca.error());
    return FailWrap("failed to generate CA", ca.error());
  }
  if (auto s = (*ca)->Save(cert_path, key_path); !s) {
    log.Error("failed to save CA", "err", s.error());
    return FailWrap("failed to save CA", s.error());
  }
  log.Info("generated new CA certificate", "path", cert_path);
  return ca;
}

}  // namespace vantrel::cert
