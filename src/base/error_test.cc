/*
 * Builds error values and reads back their parts, then runs the blocking helpers on real threads.
 * The coroutine tests share one shape: co_spawn queues a lambda on a local io_context, io.run()
 * drives it on the test's own thread until no work is left, and only then are the results checked.
 * asio::detached drops the coroutine's outcome, so results come out through locals captured by
 * reference, which must outlive run().
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/blocking.h"

namespace karvelo {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, OsErrorCarriesDescriptionNumberAndKind) {
  Error e = Error::os(ENOENT);
  // The wording is the C library's for ENOENT, and the 2 is that errno's value on Linux.
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(e.os_code(), ENOENT);
}

TEST(ErrorTest, WrapKeepsTheCauseChain) {
  // Three layers, with the EPERM error innermost; chain() must list them from the outside in,
  // while message() gives the outer text alone.
  Error e = Error::wrap(
      "failed to unpack `x`",
      Error::wrap("could not set the modification time", Error::os(EPERM)));
  EXPECT_EQ(e.message(), "failed to unpack `x`");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "could not set the modification time");
  EXPECT_EQ(e.chain(),
            "failed to unpack `x`: could not set the modification time: "
            "Operation not permitted (os error 1)");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::other("no");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
}

TEST(BlockingTest, JobRunsOffTheLoopAndResumesOnIt) {
  asio::io_context io;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id job_thread, resumed_thread;
  // Starts as an error so that a coroutine that never reaches the assignment fails the check on
  // ok().
  Result<int> got = Error::other("unset");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await run_blocking([&]() -> Result<int> {
          job_thread = std::this_thread::get_id();
          return 42;
        });
        resumed_thread = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 42);
  // Both ids are plain variables, read here only after run() has returned and the job has been
  // awaited.
  EXPECT_NE(job_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(BlockingTest, AJobsExceptionReachesTheCoroutine) {
  asio::io_context io;
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          // The lambda names its return type because a body that only throws would otherwise be
          // deduced as void.
          co_await run_blocking(
              []() -> int { throw std::runtime_error("boom"); });
          got = "no exception";
        } catch (const std::runtime_error& e) {
          got = e.what();
        }
        // The pool still takes jobs afterwards.
        int next = co_await run_blocking([] { return 7; });
        // Appending keeps both outcomes in one string: "boom" from the caught exception, then " 7"
        // from the later job.
        got += " " + std::to_string(next);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "boom 7");
}

TEST(BlockingTest, StartedJobRunsBeforeItIsAwaited) {
  asio::io_context io;
  // Atomic because the job sets it while the coroutine polls it from the loop's thread.
  std::atomic<bool> ran{false};
  bool seen_before_await = false;
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto home = co_await asio::this_coro::executor;
        StartedJob<int> job(home, [&] {
          ran = true;
          return 5;
        });
        StartedJob<int> failing(
            home, []() -> int { throw std::runtime_error("boom"); });
        // The loop's own work goes on meanwhile; the job needs no turn of it.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        // Sleeping here holds the only thread that runs the io_context, so `ran` can turn true
        // only if the job needs nothing from the loop. The deadline turns a job that never starts
        // into a failed check rather than an endless wait.
        while (!ran && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(1ms);
        }
        // Taken before the co_await, since afterwards the job would have run in either case.
        seen_before_await = ran;
        const int value = co_await job.result();
        got = std::to_string(value);
        // The second job was started before the first was awaited; its exception surfaces at this
        // co_await and adds " boom" to the "5".
        try {
          co_await failing.result();
        } catch (const std::runtime_error& e) {
          got += std::string(" ") + e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(seen_before_await);
  EXPECT_EQ(got, "5 boom");
}

// Every index once, whatever the count, and from inside a blocking job as
// the extraction calls it.
TEST(BlockingTest, RunAlongsideCallsEveryIndexOnce) {
  for (std::size_t count : {0, 1, 2, 7, 300}) {
    SCOPED_TRACE(count);
    // One counter for each index, starting at zero and atomic because the calls may come from
    // several threads. A skipped index would leave 0 and a repeated one 2.
    std::vector<std::atomic<int>> calls(count);
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await run_blocking([&] {
            run_alongside(count, [&](std::size_t i) { ++calls[i]; });
            return true;
          });
        },
        asio::detached);
    io.run();
    // For a count of 0 this loop checks nothing; that round only shows that the call returns.
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i], 1) << i;
  }
}

// A call that throws does not end its thread: the exception comes back to
// the caller once the other calls are done, and the helpers take more.
TEST(BlockingTest, RunAlongsideRethrowsACallsException) {
  std::atomic<int> calls{0};
  std::string got;
  try {
    run_alongside(50, [&](std::size_t i) {
      ++calls;
      // Index 20 throws after its increment, so it is counted too and the total of 50 shows that
      // the failure cancelled no other index.
      if (i == 20) throw std::runtime_error("boom");
    });
  } catch (const std::runtime_error& e) {
    got = e.what();
  }
  EXPECT_EQ(got, "boom");
  EXPECT_EQ(calls, 50);
  // Reset so that the second round is counted by itself: 10 calls, not 60.
  calls = 0;
  run_alongside(10, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls, 10);
}

}  // namespace
}  // namespace karvelo
