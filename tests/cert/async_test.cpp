#include "cert/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "asio/runtime.h"

namespace vantrel::cert {
namespace {

struct Outcome {
  Result<LeafPtr> leaf;
  bool resumed_on_caller_thread;
};

// A miss signs on the worker pool and resumes on the I/O thread; a hit returns
// the cached leaf.
TEST(SignHostAsync, MissThenHitResumeOnCallerExecutor) {
  auto ca = GenerateCA();
  ASSERT_TRUE(ca);
  auto signer = NewDynamicSigner(std::make_shared<SharedCA>(*ca));
  Runtime rt(1, 1);
  rt.Start();
  auto run = [&](std::string host) {
    return boost::asio::co_spawn(
               rt.io(),
               [&, host]() -> boost::asio::awaitable<Outcome> {
                 const auto before = std::this_thread::get_id();
                 auto leaf = co_await SignHostAsync(signer, host, rt.workers().get_executor());
                 co_return Outcome{std::move(leaf), std::this_thread::get_id() == before};
               },
               boost::asio::use_future)
        .get();
  };
  Outcome miss = run("async.example:443");
  ASSERT_TRUE(miss.leaf) << miss.leaf.error().message;
  EXPECT_TRUE(miss.resumed_on_caller_thread);
  EXPECT_EQ(signer->Cached("async.example"), *miss.leaf);

  Outcome hit = run("async.example");
  ASSERT_TRUE(hit.leaf);
  EXPECT_EQ(*hit.leaf, *miss.leaf);
  rt.Stop();
}

}  // namespace
}  // namespace vantrel::cert
