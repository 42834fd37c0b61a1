#pragma once
// The process's I/O runtime: one io_context per I/O thread, and a separate
// pool for work that must not block an I/O thread (key generation, external
// commands, file writes).
//
// Each context is run by exactly one thread. A proxy connection is placed on
// one of them when it is accepted and stays there with its outbound sockets,
// so its handlers never wake another thread or contend for a shared queue:
// on these machines a cross-thread wake-up cost more than the exchange's own
// parsing. io() is the first context; the API server and other long-lived
// components live there.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vantrel {

class Runtime {
 public:
  // io_threads <= 0 picks the number of cores (at least 2).
  explicit Runtime(int io_threads = 0, int worker_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *ios_.front(); }
  // The context for a new connection: the contexts in turn.
  boost::asio::io_context& NextIO();
  std::size_t io_count() const { return ios_.size(); }
  boost::asio::thread_pool& workers() { return workers_; }

  // Starts the I/O threads (idempotent). They run until Stop.
  void Start();
  // Stops the io_contexts, joins the I/O threads and the worker pool.
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  boost::asio::thread_pool workers_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  bool stopped_ = false;
};

// Whether handlers on `ex` can never run at once, as on a strand: ex is the
// executor of a Runtime context and the calling thread is the one that runs
// it. Connections on such a context need no strand of their own.
bool RunsOnOneThread(const boost::asio::any_io_executor& ex);

}  // namespace vantrel
