#include "asio/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

namespace vantrel {

namespace {
// The context this thread alone runs (a Runtime I/O thread), if any.
thread_local const boost::asio::io_context* t_sole_context = nullptr;
}  // namespace

bool RunsOnOneThread(const boost::asio::any_io_executor& ex) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  return io && t_sole_context && &io->context() == t_sole_context;
}

Runtime::Runtime(int io_threads, int worker_threads)
    : workers_(static_cast<std::size_t>(worker_threads > 0 ? worker_threads : 2)) {
  if (io_threads <= 0) {
    unsigned n = std::thread::hardware_concurrency();
    io_threads = n < 2 ? 2 : static_cast<int>(n);
  }
  // A hint of 1 lets each context skip waking other threads; posting to it
  // from any thread stays safe.
  for (int i = 0; i < io_threads; ++i)
    ios_.push_back(std::make_unique<boost::asio::io_context>(1));
}

Runtime::~Runtime() { Stop(); }

boost::asio::io_context& Runtime::NextIO() {
  return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
}

void Runtime::Start() {
  if (!threads_.empty() || stopped_) return;
  for (auto& io : ios_) guards_.emplace_back(io->get_executor());
  for (auto& io : ios_) {
    threads_.emplace_back([ctx = io.get()] {
      t_sole_context = ctx;
      ctx->run();
      t_sole_context = nullptr;
    });
  }
}

void Runtime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  guards_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  workers_.stop();
  workers_.join();
}

}  // namespace vantrel
