#pragma once
// One deadline for whatever a connection is doing now, checked by a single
// timer that is armed only when the deadline moves earlier than its alarm (a
// "lazy deadline"): moving the deadline later, as every read and write does,
// costs no timer operation; an alarm that goes off early re-arms itself for
// the current deadline. When the deadline passes, on_expire runs.
//
// The timer runs on the executor given, which must be the serial executor
// (strand) the connection's coroutine runs on: on_expire may then close the
// connection's sockets without racing the coroutine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantrel {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(boost::asio::any_io_executor ex, std::function<void()> on_expire)
      : s_(std::make_shared<State>(std::move(ex), std::move(on_expire))) {}
  ~Deadline() {
    s_->on_expire = nullptr;
    s_->deadline.reset();
    s_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Sets the deadline; nullopt clears it.
  void Set(std::optional<Clock::time_point> at) {
    s_->deadline = at;
    if (at && (!s_->armed || *at < *s_->armed)) Arm(s_, *at);
  }
  void After(Clock::duration d) { Set(Clock::now() + d); }
  void Clear() { s_->deadline.reset(); }
  // The deadline passed (and on_expire ran) at least once.
  bool Expired() const { return s_->expired; }
  void Reset() { s_->expired = false; }
  // Replaces what runs when the deadline passes.
  void OnExpire(std::function<void()> fn) { s_->on_expire = std::move(fn); }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, std::function<void()> fn)
        : timer(std::move(ex)), on_expire(std::move(fn)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expire;
    std::optional<Clock::time_point> deadline, armed;
    std::uint64_t generation = 0;
    bool expired = false;
  };

  static void Arm(const std::shared_ptr<State>& s, Clock::time_point at) {
    s->armed = at;
    s->timer.expires_at(at);  // a pending wait ends as aborted; its generation is stale
    s->timer.async_wait([s, gen = ++s->generation](const boost::system::error_code& ec) {
      if (ec || gen != s->generation) return;
      s->armed.reset();
      if (!s->deadline) return;
      if (Clock::now() < *s->deadline) {
        Arm(s, *s->deadline);
        return;
      }
      s->deadline.reset();
      s->expired = true;
      if (s->on_expire) s->on_expire();
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace vantrel
