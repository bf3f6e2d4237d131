// The one way tests run a coroutine to its end: on an io_context of the
// caller's (which may hold other work, such as a peer) or on a fresh one,
// always within a bound, with the task's own exception rethrown to the test.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace karvelo::testing {

// Far beyond what any task of a test needs; only a hung task meets it.
inline constexpr std::chrono::seconds kTaskBound{60};

// Runs `task` on `io` until it completes, `io` runs out of work or `bound`
// passes. Returns the task's result, or std::nullopt when it did not
// complete (it is still waiting). Completions queued behind the result run
// before this returns. An exception the task throws is rethrown here.
template <typename T>
std::optional<T> run_until(
    asio::io_context& io, asio::awaitable<T> task,
    std::chrono::steady_clock::duration bound = kTaskBound) {
  std::optional<T> out;
  std::exception_ptr failure;
  auto wrapped = [](asio::awaitable<T> t, std::optional<T>& result,
                    std::exception_ptr& error) -> asio::awaitable<void> {
    try {
      result.emplace(co_await std::move(t));
    } catch (...) {
      error = std::current_exception();
    }
  };
  asio::co_spawn(io, wrapped(std::move(task), out, failure), asio::detached);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A pause without a handler to run is not the end: a blocking job may
  // still be under way. Only a stopped io_context has no work left.
  while (!out && !failure && !io.stopped() &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  io.poll();
  if (failure) std::rethrow_exception(failure);
  return out;
}

// The same for a task without a result: whether it completed.
inline bool run_until(asio::io_context& io, asio::awaitable<void> task,
                      std::chrono::steady_clock::duration bound = kTaskBound) {
  auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  return run_until(io, wrapped(std::move(task)), bound).has_value();
}

// Runs `task` to completion on a fresh io_context and returns its result. A
// task that does not complete throws, which fails the test.
// Blocking jobs the task started and left behind (a failure that ended it
// early) hold the context's work until they have reported back to it: let
// them, within the bound, before the context goes.
inline void finish_left_work(asio::io_context& io) {
  io.restart();
  io.run_for(kTaskBound);
}

template <typename T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out = run_until(io, std::move(task));
  finish_left_work(io);
  if (!out) throw std::runtime_error("the task did not complete");
  return std::move(*out);
}

inline void run_task(asio::awaitable<void> task) {
  asio::io_context io;
  const bool completed = run_until(io, std::move(task));
  finish_left_work(io);
  if (!completed) throw std::runtime_error("the task did not complete");
}

}  // namespace karvelo::testing
