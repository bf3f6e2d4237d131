// The bound on received payload bytes that wait unread in memory. The engine
// adds the bytes of every extension payload it forwards to a channel and
// stops reading from the socket while the total is above the bound; the
// channel drops what it cannot route and the extension handle releases what
// its reader takes. One io_context thread uses it: no locks.
#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace karvelo::wire {

// Unread payload bytes above which the engine stops reading. A message is
// taken whole whenever the total is within the bound, so the largest one
// (4 MiB) always fits, and at most one read's worth more waits. More room
// buys no speed, since the reader is what falls behind, and every megabyte
// of it is memory the heap must first fault in: twice as much cost a
// transfer of small files several percent of its receiving CPU time.
inline constexpr std::size_t kInboundBudgetBytes = 4 * 1024 * 1024;

class InboundBudget {
 public:
  explicit InboundBudget(asio::any_io_executor executor,
                         std::size_t limit = kInboundBudgetBytes);
  InboundBudget(const InboundBudget&) = delete;
  InboundBudget& operator=(const InboundBudget&) = delete;

  // Counts `bytes` as waiting unread.
  void add(std::size_t bytes);
  // Counts `bytes` as taken (or dropped); wakes a waiter once the total is
  // back within the bound.
  void release(std::size_t bytes);

  std::size_t pending() const { return pending_; }
  std::size_t limit() const { return limit_; }
  // True while the engine must not read: more than `limit` bytes wait.
  bool exceeded() const { return pending_ > limit_; }

  // Completes at once when the total is within the bound, otherwise once
  // readers have released enough or the waiter was cancelled.
  asio::awaitable<void> wait_for_room();

 private:
  std::size_t limit_;
  std::size_t pending_ = 0;
  // Never expires; cancelled to wake the waiter.
  asio::steady_timer room_;
};

}  // namespace karvelo::wire
