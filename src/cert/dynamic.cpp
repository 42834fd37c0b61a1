#include "cert/dynamic.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <ctime>
#include <algorithm>
#include <functional>
#include <mutex>

#include "cert/x509_util.h"
#include "core/strings.h"
#include "logger/logger.h"

namespace vantrel::cert {

using namespace detail;

namespace {

const logger::Logger kLog("cert");

// The SAN list: always a DNS name spelling the host; for an IP literal also the
// address itself, which is what clients check when they connect to https://<ip>.
Status AddSubjectAltNames(X509* x, const std::string& host) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (!names) return Fail(OpenSSLError("subject alternative names"));
  auto add = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) {
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, value);
    if (!sk_GENERAL_NAME_push(names, gn)) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  bool ok = true;
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (!dns || !ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size()))) {
    ASN1_IA5STRING_free(dns);
    ok = false;
  }
  if (ok) ok = add(GEN_DNS, dns);

  unsigned char ip[16];
  int ip_len = 0;
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) ip_len = 4;
  else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) ip_len = 16;
  if (ok && ip_len) {
    ASN1_OCTET_STRING* addr = ASN1_OCTET_STRING_new();
    if (!addr || !ASN1_OCTET_STRING_set(addr, ip, ip_len)) {
      ASN1_OCTET_STRING_free(addr);
      ok = false;
    }
    if (ok) ok = add(GEN_IPADD, addr);
  }
  if (ok) ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  if (!ok) return Fail(OpenSSLError("subject alternative names"));
  return Ok();
}

// Protocol lists in ALPN wire form, in the server's order of preference.
constexpr unsigned char kOfferH2[] = "\x02h2\x08http/1.1";
constexpr unsigned char kOfferHTTP1[] = "\x08http/1.1";

int ALPNIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The leaf contexts are shared by every connection to a host, so what a
// connection offers is read from the connection itself.
int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen, void*) {
  auto offer = reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, ALPNIndex()));
  if (offer == 0) return SSL_TLSEXT_ERR_NOACK;
  const unsigned char* list = offer == 2 ? kOfferH2 : kOfferHTTP1;
  const unsigned int len = offer == 2 ? sizeof(kOfferH2) - 1 : sizeof(kOfferHTTP1) - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, list, len, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Result<SSLCtxPtr> ServerContext(X509* leaf, EVP_PKEY* key, X509* root) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(OpenSSLError("new TLS context"));
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, nullptr);
  // Resumption rides on stateless tickets. OpenSSL's default server cache
  // would also keep every session of the host (up to 20,480 per leaf) and
  // walk all of them every 255 handshakes to expire old ones; one ticket per
  // handshake, where the default issues two, is what a client resumes with.
  SSL_CTX_set_session_cache_mode(ctx.get(),
                                 SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  if (SSL_CTX_use_certificate(ctx.get(), leaf) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 ||
      SSL_CTX_add1_chain_cert(ctx.get(), root) != 1)
    return Fail(OpenSSLError("TLS context certificate"));
  return ctx;
}

}  // namespace

Result<LeafPtr> SignLeaf(const CA& ca, const std::string& host) {
  auto key = NewP256Key();
  if (!key) return std::unexpected(key.error());

  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return Fail(OpenSSLError("new certificate"));
  if (auto s = RandomSerial(x.get()); !s) return std::unexpected(s.error());

  // The common name is the host exactly as given. UTF8String is set directly,
  // bypassing the 64-character limit OpenSSL applies to typed input, so long
  // host names still get a certificate.
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(host.data()),
                                  static_cast<int>(host.size()), -1, 0) ||
      !X509_set_issuer_name(x.get(), X509_get_subject_name(ca.certificate.get())))
    return Fail(OpenSSLError("subject"));

  if (auto s = SetValidity(x.get(), std::time(nullptr), 365L * 24 * 3600); !s)
    return std::unexpected(s.error());
  if (!X509_set_pubkey(x.get(), key->get())) return Fail(OpenSSLError("public key"));

  if (auto s = AddExtension(x.get(), ca.certificate.get(), NID_key_usage,
                            "critical,digitalSignature");
      !s)
    return std::unexpected(s.error());
  if (auto s = AddExtension(x.get(), ca.certificate.get(), NID_ext_key_usage, "serverAuth"); !s)
    return std::unexpected(s.error());
  if (auto s = AddSubjectAltNames(x.get(), host); !s) return std::unexpected(s.error());
  // Only when the root has a key identifier (roots from older files may not).
  if (X509_get0_subject_key_id(ca.certificate.get()) != nullptr)
    if (auto s = AddExtension(x.get(), ca.certificate.get(), NID_authority_key_identifier,
                              "keyid:always");
        !s)
      return std::unexpected(s.error());

  auto leaf = SignAndReparse(x.get(), ca.private_key.get());
  if (!leaf) return std::unexpected(leaf.error());

  X509* root = ca.certificate.get();
  if (!X509_up_ref(root)) return Fail(OpenSSLError("root certificate"));
  X509Ptr root_ref(root);

  auto ctx = ServerContext(leaf->get(), key->get(), root);
  if (!ctx) return std::unexpected(ctx.error());

  auto out = std::make_shared<LeafCert>();
  out->leaf = std::move(*leaf);
  out->key = std::move(*key);
  out->root = std::move(root_ref);
  out->ctx = std::move(*ctx);
  return LeafPtr(std::move(out));
}

DynamicSigner::DynamicSigner(std::shared_ptr<SharedCA> ca, SignerOptions options)
    : ca_(std::move(ca)),
      per_shard_(std::max<std::size_t>(1, (options.max_leaves + kShards - 1) / kShards)),
      shards_(std::make_unique<Shard[]>(kShards)) {}

DynamicSigner::Shard& DynamicSigner::ShardFor(std::string_view name) const {
  return shards_[std::hash<std::string_view>{}(name) % kShards];
}

namespace {

// A leaf signed by an earlier CA (before a reset) is as good as none: clients
// that trust only the new root would refuse it. The leaf holds a reference to
// the very root object it was signed with, so identity says it all.
bool SignedBy(const LeafCert& leaf, const CA& ca) { return leaf.root.get() == ca.certificate.get(); }

}  // namespace

LeafPtr DynamicSigner::HitLocked(Shard& shard, const std::string& name, const CA& ca) const {
  auto it = shard.leaves.find(name);
  if (it == shard.leaves.end() || !SignedBy(*it->second.leaf, ca)) return nullptr;
  shard.lru.splice(shard.lru.begin(), shard.lru, it->second.pos);
  return it->second.leaf;
}

void DynamicSigner::StoreLocked(Shard& shard, const std::string& name, LeafPtr leaf) {
  if (auto it = shard.leaves.find(name); it != shard.leaves.end()) {
    it->second.leaf = std::move(leaf);
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second.pos);
    return;
  }
  while (shard.leaves.size() >= per_shard_ && !shard.lru.empty()) {
    shard.leaves.erase(shard.lru.back());
    shard.lru.pop_back();
  }
  shard.lru.push_front(name);
  shard.leaves.emplace(name, Shard::Entry{std::move(leaf), shard.lru.begin()});
}

LeafPtr DynamicSigner::Cached(std::string_view host) const {
  const std::string name = StripPort(host);
  CAPtr ca = ca_->Get();
  if (!ca) return nullptr;
  Shard& shard = ShardFor(name);
  std::lock_guard lock(shard.mu);
  LeafPtr hit = HitLocked(shard, name, *ca);
  if (hit) kLog.Debugf("cert cache hit host={}", name);
  return hit;
}

Result<LeafPtr> DynamicSigner::SignHost(std::string_view host) {
  const std::string name = StripPort(host);
  Shard& shard = ShardFor(name);
  // A signing that another call started for this host may have used a CA that
  // a reset has since replaced: then this call looks again (and signs itself).
  for (;;) {
    // The CA of this moment: a reset in between affects only later calls.
    CAPtr ca = ca_->Get();
    if (!ca) return Fail("no CA");
    std::promise<Result<LeafPtr>> mine;
    Pending wait_for;
    {
      std::lock_guard lock(shard.mu);
      if (LeafPtr hit = HitLocked(shard, name, *ca)) {
        kLog.Debugf("cert cache hit host={}", name);
        return hit;
      }
      if (auto it = shard.signing.find(name); it != shard.signing.end()) {
        wait_for = it->second;
      } else {
        shard.signing.emplace(name, mine.get_future().share());
      }
    }
    if (wait_for.valid()) {
      Result<LeafPtr> theirs = wait_for.get();
      if (!theirs) return theirs;
      if (SignedBy(**theirs, *ca)) return theirs;
      continue;
    }

    kLog.Debugf("signing new cert host={}", name);
    Result<LeafPtr> leaf = Fail("sign " + name + ": out of memory");
    try {
      leaf = SignLeaf(*ca, name);
    } catch (const std::bad_alloc&) {
      // Waiters get the error rather than waiting for good.
    }
    signed_.fetch_add(1);
    {
      std::lock_guard lock(shard.mu);
      shard.signing.erase(name);
      if (leaf) StoreLocked(shard, name, *leaf);
    }
    mine.set_value(leaf);
    return leaf;
  }
}

std::size_t DynamicSigner::Size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].leaves.size();
  }
  return n;
}

std::shared_ptr<DynamicSigner> NewDynamicSigner(std::shared_ptr<SharedCA> ca,
                                                SignerOptions options) {
  return std::make_shared<DynamicSigner>(std::move(ca), options);
}

void SetALPNOffer(SSL* ssl, bool h2) {
  SSL_set_ex_data(ssl, ALPNIndex(), reinterpret_cast<void*>(std::uintptr_t{h2 ? 2u : 1u}));
}

std::string_view SelectedALPN(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

}  // namespace vantrel::cert
