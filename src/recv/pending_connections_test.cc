// The bound on pending connections with real timers on an io_context that
// never waits for them: which connection a new one drops, that ended ones
// make room without a drop, and that a dropped connection's wait ends at
// once whether it had begun or not.
#include "recv/pending_connections.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace karvelo::recv {
namespace {

using namespace std::chrono_literals;
using Timer = std::shared_ptr<asio::steady_timer>;

bool dropped(const Timer& timer) {
  return timer->expiry() == PendingConnections::kDroppedAt;
}

TEST(PendingConnectionsTest, NewConnectionBeyondTheBoundDropsTheOldest) {
  asio::io_context io;
  PendingConnections pending(io.get_executor(), 3);
  std::vector<Timer> timers;
  for (int i = 0; i < 5; ++i) timers.push_back(pending.add(1h));
  EXPECT_TRUE(dropped(timers[0]));
  EXPECT_TRUE(dropped(timers[1]));
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(dropped(timers[i])) << i;
  EXPECT_EQ(pending.size(), 3u);
}

TEST(PendingConnectionsTest, EndedConnectionsMakeRoomWithoutADrop) {
  asio::io_context io;
  PendingConnections pending(io.get_executor(), 3);
  std::vector<Timer> timers;
  for (int i = 0; i < 3; ++i) timers.push_back(pending.add(1h));
  timers[1].reset();  // its task ended
  EXPECT_EQ(pending.size(), 2u);
  timers.push_back(pending.add(1h));
  EXPECT_FALSE(dropped(timers[0]));
  EXPECT_FALSE(dropped(timers[2]));
  EXPECT_EQ(pending.size(), 3u);
}

TEST(PendingConnectionsTest, DroppedConnectionsWaitEndsAtOnce) {
  struct Case {
    const char* name;
    bool wait_before_drop;
  } cases[] = {
      {"the wait had begun", true},
      {"the wait begins after the drop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    PendingConnections pending(io.get_executor(), 1);
    Timer oldest = pending.add(1h);
    std::optional<std::error_code> waited;
    auto wait = [&] {
      oldest->async_wait([&](const std::error_code& ec) { waited = ec; });
    };
    if (c.wait_before_drop) wait();
    Timer newest = pending.add(1h);
    if (!c.wait_before_drop) wait();
    // Only the dropped wait can complete; the newest waits an hour.
    io.run_for(10s);
    EXPECT_TRUE(waited.has_value());
    EXPECT_TRUE(dropped(oldest));
    EXPECT_FALSE(dropped(newest));
  }
}

}  // namespace
}  // namespace karvelo::recv
