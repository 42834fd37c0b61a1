#pragma once
// Leaf certificates issued on the fly for intercepted hosts, cached per host
// name. The cache holds the most recently used hosts up to a bound (a client
// inventing host names under an intercepted wildcard cannot grow it for
// ever), and concurrent misses for one host wait for a single signing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cert/ca.h"
#include "core/error.h"

namespace vantrel::cert {

// One host's TLS identity. Immutable once made; shared by every connection to
// that host.
struct LeafCert {
  X509Ptr leaf;      // parsed leaf, CN and SAN = host
  PKeyPtr key;       // the leaf's own P-256 key
  X509Ptr root;      // the root that signed it, as it was at signing time
  // Server context with the chain [leaf, root] and the key loaded; it offers
  // through ALPN what SetALPNOffer put on the connection (nothing when not
  // called). Use one SSL_new(ctx) per connection. To hand it to asio::ssl::context
  // (which takes ownership), SSL_CTX_up_ref it first.
  SSLCtxPtr ctx;
};
using LeafPtr = std::shared_ptr<const LeafCert>;

// What a connection on a leaf context offers through ALPN, set before its
// handshake: "h2" then "http/1.1", or "http/1.1" alone.
void SetALPNOffer(SSL* ssl, bool h2);
// The protocol the handshake agreed on ("" when none).
std::string_view SelectedALPN(const SSL* ssl);

struct SignerOptions {
  // Hosts kept, about (the bound is split evenly over the cache's shards).
  // A leaf costs about 2 KB with its TLS context; 2,000 is more hosts than a
  // browsing session intercepts, and a dropped host costs one new signing.
  std::size_t max_leaves = 2000;
};

class DynamicSigner {
 public:
  explicit DynamicSigner(std::shared_ptr<SharedCA> ca, SignerOptions options = {});

  // Returns the cached leaf for the host (port stripped, case kept) or signs a
  // new one with the CA of this moment. A cached leaf of an earlier CA (the CA
  // was reset since) counts as a miss and is replaced; connections that hold
  // it keep it. While one call signs for a host, other calls for that host
  // wait for its result. Signing costs a key generation: call it from a worker
  // thread, or use SignHostAsync (cert/async.h) from I/O code.
  Result<LeafPtr> SignHost(std::string_view host);
  // The cached leaf of the current CA, or nullptr; never signs.
  LeafPtr Cached(std::string_view host) const;

  const std::shared_ptr<SharedCA>& ca() const { return ca_; }
  // Hosts cached now, and leaves signed since the signer was built.
  std::size_t Size() const;
  std::uint64_t SignedCount() const { return signed_.load(); }

 private:
  static constexpr std::size_t kShards = 16;
  using Pending = std::shared_future<Result<LeafPtr>>;
  struct Shard {
    std::mutex mu;
    std::list<std::string> lru;  // most recently used first
    struct Entry {
      LeafPtr leaf;
      std::list<std::string>::iterator pos;
    };
    std::unordered_map<std::string, Entry> leaves;
    std::unordered_map<std::string, Pending> signing;
  };
  Shard& ShardFor(std::string_view name) const;
  // With the shard's lock held.
  LeafPtr HitLocked(Shard& shard, const std::string& name, const CA& ca) const;
  void StoreLocked(Shard& shard, const std::string& name, LeafPtr leaf);

  std::shared_ptr<SharedCA> ca_;
  std::size_t per_shard_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> signed_{0};
};

std::shared_ptr<DynamicSigner> NewDynamicSigner(std::shared_ptr<SharedCA> ca,
                                                SignerOptions options = {});

// Issues a leaf for `host` signed by `ca` (no cache). Exposed for tests and
// benchmarks.
Result<LeafPtr> SignLeaf(const CA& ca, const std::string& host);

}  // namespace vantrel::cert
