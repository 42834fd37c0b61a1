#include "cert/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::cert {

// g++ 12 can destroy a temporary with a non-trivial destructor twice when it
// sits inside a co_await expression; every object here is therefore a named
// local that outlives the await.
boost::asio::awaitable<Result<LeafPtr>> SignHostAsync(
    std::shared_ptr<DynamicSigner> signer, std::string host,
    boost::asio::thread_pool::executor_type workers) {
  if (LeafPtr hit = signer->Cached(host)) co_return hit;
  auto sign = [signer, host]() -> boost::asio::awaitable<Result<LeafPtr>> {
    co_return signer->SignHost(host);
  };
  // co_spawn onto the pool; use_awaitable resumes this coroutine on its own
  // executor when the signing is done.
  auto signed_on_pool = boost::asio::co_spawn(workers, std::move(sign), boost::asio::use_awaitable);
  Result<LeafPtr> leaf = co_await std::move(signed_on_pool);
  co_return leaf;
}

}  // namespace vantrel::cert
