#pragma once
// SignHost for coroutines on the I/O threads: a cache hit returns at once; a
// miss signs on the worker pool and resumes on the caller's executor, so key
// generation never blocks a network thread.
//
//   auto leaf = co_await cert::SignHostAsync(signer, host, runtime.workers().get_executor());
//
// With g++ 12, keep lambdas with captures (and other temporaries with
// destructors) out of co_await expressions: name them first. The compiler can
// destroy such temporaries twice.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cert/dynamic.h"

namespace vantrel::cert {

boost::asio::awaitable<Result<LeafPtr>> SignHostAsync(
    std::shared_ptr<DynamicSigner> signer, std::string host,
    boost::asio::thread_pool::executor_type workers);

}  // namespace vantrel::cert
