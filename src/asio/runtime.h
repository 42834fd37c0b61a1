#pragma once
// The process's I/O runtime: one io_context served by a few threads for all
// sockets (proxy, API, outbound), and a separate pool for work that must not
// block an I/O thread (key generation, external commands, file writes).

#include <memory>
#include <thread>
#include <vector>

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

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return workers_; }

  // Starts the I/O threads (idempotent). They run until Stop.
  void Start();
  // Stops the io_context, joins the I/O threads and the worker pool.
  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool workers_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  int io_threads_;
  bool stopped_ = false;
};

}  // namespace vantrel
