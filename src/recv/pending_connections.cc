// The bound on pending connections: the oldest one makes room for a new one.
#include "recv/pending_connections.h"

#include <algorithm>
#include <utility>

namespace karvelo::recv {

PendingConnections::PendingConnections(asio::any_io_executor executor,
                                       std::size_t bound)
    : executor_(std::move(executor)), bound_(std::max<std::size_t>(bound, 1)) {}

std::shared_ptr<asio::steady_timer> PendingConnections::add(
    std::chrono::steady_clock::duration deadline) {
  forget_ended();
  if (oldest_first_.size() >= bound_) {
    // Setting the expiry cancels a wait under way, and a wait that has not
    // begun yet completes at once: either way the task drops its connection.
    if (std::shared_ptr<asio::steady_timer> oldest =
            oldest_first_.front().lock()) {
      oldest->expires_at(kDroppedAt);
    }
    oldest_first_.pop_front();
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_);
  timer->expires_after(deadline);
  oldest_first_.push_back(timer);
  return timer;
}

std::size_t PendingConnections::size() {
  forget_ended();
  return oldest_first_.size();
}

void PendingConnections::forget_ended() {
  std::erase_if(oldest_first_, [](const std::weak_ptr<asio::steady_timer>& t) {
    return t.expired();
  });
}

}  // namespace karvelo::recv
