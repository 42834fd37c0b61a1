#include "cert/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::cert {

boost::asio::awaitable<Result<LeafPtr>> SignHostAsync(
    std::shared_ptr<DynamicSigner> signer, std::string host,
    boost::asio::thread_pool::executor_type workers) {
  if (LeafPtr hit = signer->Cached(host)) co_return hit;
  // co_spawn onto the pool; use_awaitable resumes this coroutine on its own
  // executor when the signing is done.
  co_return co_await boost::asio::co_spawn(
      workers,
      [signer, host = std::move(host)]() -> boost::asio::awaitable<Result<LeafPtr>> {
        co_return signer->SignHost(host);
      },
      boost::asio::use_awaitable);
}

}  // namespace vantrel::cert
