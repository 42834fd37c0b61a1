#pragma once
// Running a piece of work on another executor from a coroutine, and the one
// g++ 12 pitfall that comes with it.
//
// g++ 12 miscompiles a temporary with a non-trivial destructor that is created
// inside the full-expression of a co_await and handed to a coroutine: a lambda
// with captures in `co_await co_spawn(ex, [s] { ... }, use_awaitable)`, or a
// braced `Origin{...}` in `co_await client->Send(Origin{...}, ...)`. The
// compiler relocates such a temporary byte by byte into the callee's frame and
// destroys it twice; a captured std::string then points into the old copy and
// free() aborts. The cure is always the same: name the object first, so only a
// reference or a named local takes part in the co_await. A conditional
// expression with a co_await in each arm (`x = c ? co_await a() : co_await
// b()`) is miscompiled the same way: write it as if/else.
//
// RunOn enforces it for the common case: it takes the callable by lvalue
// reference, so a temporary lambda does not compile.
//
//   auto read = [path] { return ReadFile(path); };
//   auto contents = co_await RunOn(runtime.workers().get_executor(), read);

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel {

// Calls fn() on ex and resumes the caller on its own executor with the result.
// fn must outlive the call (it is used by reference).
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunOn(Executor ex, F& fn) {
  using R = std::invoke_result_t<F&>;
  auto task = [&fn]() -> boost::asio::awaitable<R> { co_return fn(); };
  auto op = boost::asio::co_spawn(std::move(ex), task, boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace vantrel
