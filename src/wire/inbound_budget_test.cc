/*
 * Drives an `InboundBudget` on a local io_context. A detached coroutine waits for room and sets a
 * flag once it gets through, while the test adds and releases bytes on the same thread. The
 * coroutine moves only while the context runs, so each check of the flag follows a run or a poll.
 */
#include "wire/inbound_budget.h"

#include <gtest/gtest.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace karvelo::wire {
namespace {

TEST(InboundBudgetTest, WaitCompletesAtOnceWithinTheBound) {
  asio::io_context io;
  InboundBudget budget(io.get_executor(), 10);
  budget.add(10);  // at the bound, not above it
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await budget.wait_for_room();
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
}

TEST(InboundBudgetTest, WaitPausesAboveTheBoundAndResumesOnRelease) {
  asio::io_context io;
  InboundBudget budget(io.get_executor(), 10);
  budget.add(6);
  budget.add(6);
  EXPECT_TRUE(budget.exceeded());
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await budget.wait_for_room();
        done = true;
      },
      asio::detached);
  // Polling runs what is ready and returns; a plain run would block on the timer that never
  // expires.
  io.poll();
  EXPECT_FALSE(done);
  budget.release(1);  // 11: still above
  io.poll();
  EXPECT_FALSE(done);
  budget.release(1);  // 10: room again
  // The time limit turns a lost wake-up into a failed check instead of a hang.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
  EXPECT_EQ(budget.pending(), 10u);
}

TEST(InboundBudgetTest, ReleasingMoreThanCountedStopsAtZero) {
  asio::io_context io;
  InboundBudget budget(io.get_executor());
  budget.add(3);
  // The count is unsigned: 3 - 5 would wrap to a huge total and stop reading for good.
  budget.release(5);
  EXPECT_EQ(budget.pending(), 0u);
  EXPECT_EQ(budget.limit(), kInboundBudgetBytes);
}

}  // namespace
}  // namespace karvelo::wire
