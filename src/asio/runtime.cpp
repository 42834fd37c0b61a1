#include "asio/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

namespace vantrel {

Runtime::Runtime(int io_threads, int worker_threads)
    : io_(), workers_(static_cast<std::size_t>(worker_threads > 0 ? worker_threads : 2)) {
  if (io_threads <= 0) {
    unsigned n = std::thread::hardware_concurrency();
    io_threads = n < 2 ? 2 : static_cast<int>(n);
  }
  io_threads_ = io_threads;
}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  if (!threads_.empty() || stopped_) return;
  guard_ = std::make_unique<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  for (int i = 0; i < io_threads_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  workers_.stop();
  workers_.join();
}

}  // namespace vantrel
