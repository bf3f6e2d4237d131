/*
 * Drives run_blocking from a coroutine whose io_context runs on the test's own thread, so thread
 * ids show where the job ran and where the coroutine resumed. Each coroutine reports through a
 * string that is checked once the loop has ended.
 */
#include "base/blocking.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace karvelo {
namespace {

// Runs `make()` on a fresh io_context and returns what it produced.
template <typename Make>
std::string run(Make make) {
  asio::io_context io;
  std::string out;
  // The coroutine reads the lambda's captures through make, which must therefore outlive io.run().
  // asio::detached drops an escaping exception, so such a failure shows only as missing text.
  asio::co_spawn(io, make(out), asio::detached);
  io.run();
  return out;
}

TEST(RunBlockingTest, ResultComesBackOnTheCallersThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::string out = run([&](std::string& o) -> asio::awaitable<void> {
    std::thread::id worker;
    int v = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    o = std::to_string(v);
    if (worker == caller) o += " on the caller's thread";
    if (std::this_thread::get_id() != caller) o += " resumed elsewhere";
  });
  EXPECT_EQ(out, "42");
}

TEST(RunBlockingTest, AJobsExceptionReachesTheCoroutine) {
  std::string out = run([](std::string& o) -> asio::awaitable<void> {
    try {
      // The return type is spelled out because a body that only throws would deduce void, which
      // run_blocking refuses.
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
      o = "no exception";
    } catch (const std::runtime_error& e) {
      o = e.what();
    }
    // The pool still takes jobs afterwards.
    int v = co_await run_blocking([] { return 7; });
    o += " " + std::to_string(v);
  });
  EXPECT_EQ(out, "boom 7");
}

}  // namespace
}  // namespace karvelo
