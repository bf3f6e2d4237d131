// The unread-bytes counter and the wait for room below its bound.
#include "wire/inbound_budget.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace karvelo::wire {

InboundBudget::InboundBudget(asio::any_io_executor executor, std::size_t limit)
    : limit_(limit), room_(std::move(executor)) {}

void InboundBudget::add(std::size_t bytes) { pending_ += bytes; }

void InboundBudget::release(std::size_t bytes) {
  bool was_exceeded = exceeded();
  pending_ -= std::min(bytes, pending_);
  if (was_exceeded && !exceeded()) room_.cancel();
}

asio::awaitable<void> InboundBudget::wait_for_room() {
  // A cancelled waiter returns too; it re-checks `exceeded()` itself.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  while (exceeded() && cs.cancelled() == asio::cancellation_type::none) {
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(
        asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace karvelo::wire
