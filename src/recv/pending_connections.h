// The receiver's record of the connections that have not proved the token
// yet, oldest first, and the bound on how many there are. Each such
// connection is served by a task of its own, which owns its socket and its
// deadline timer; this record only holds weak references to the timers,
// which lets it drop the oldest connection (by making its deadline pass at
// once) and tell the ended ones (their timers are gone) from the rest. It
// never touches a socket. Everything runs on the receiver's one thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

namespace karvelo::recv {

class PendingConnections {
 public:
  // At most `bound` connections (at least one) are pending at a time.
  PendingConnections(asio::any_io_executor executor, std::size_t bound);

  // The deadline timer of a new pending connection, set to expire after
  // `deadline`; its task owns it. When `bound` connections are pending
  // already, the oldest one's deadline passes at once: its task sees that
  // the timer's expiry is `kDroppedAt` and drops its connection.
  std::shared_ptr<asio::steady_timer> add(
      std::chrono::steady_clock::duration deadline);

  // How many connections are pending: their tasks still hold their timers
  // and were not dropped.
  std::size_t size();

  // The expiry a dropped connection's timer is given.
  static constexpr asio::steady_timer::time_point kDroppedAt =
      asio::steady_timer::time_point::min();

 private:
  // Forgets the connections whose tasks have ended.
  void forget_ended();

  asio::any_io_executor executor_;
  std::size_t bound_;
  std::deque<std::weak_ptr<asio::steady_timer>> oldest_first_;
};

}  // namespace karvelo::recv
