#pragma once
// Leaf certificates issued on the fly for intercepted hosts, cached per host
// name for the life of the process.

#include <memory>
#include <shared_mutex>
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
  // Server context with the chain [leaf, root] and the key loaded; no ALPN.
  // Use one SSL_new(ctx) per connection. To hand it to asio::ssl::context
  // (which takes ownership), SSL_CTX_up_ref it first.
  SSLCtxPtr ctx;
};
using LeafPtr = std::shared_ptr<const LeafCert>;

class DynamicSigner {
 public:
  explicit DynamicSigner(std::shared_ptr<SharedCA> ca);

  // Returns the cached leaf for the host (port stripped, case kept) or signs a
  // new one with the CA of this moment. A cached leaf of an earlier CA (the CA
  // was reset since) counts as a miss and is replaced; connections that hold
  // it keep it. Signing costs a key generation: call it
  // from a worker thread, or use SignHostAsync (cert/async.h) from I/O code.
  Result<LeafPtr> SignHost(std::string_view host);
  // The cached leaf of the current CA, or nullptr; never signs.
  LeafPtr Cached(std::string_view host) const;

  const std::shared_ptr<SharedCA>& ca() const { return ca_; }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, LeafPtr> leaves;
  };
  Shard& ShardFor(std::string_view name) const;

  std::shared_ptr<SharedCA> ca_;
  std::unique_ptr<Shard[]> shards_;
};

std::shared_ptr<DynamicSigner> NewDynamicSigner(std::shared_ptr<SharedCA> ca);

// Issues a leaf for `host` signed by `ca` (no cache). Exposed for tests and
// benchmarks.
Result<LeafPtr> SignLeaf(const CA& ca, const std::string& host);

}  // namespace vantrel::cert
