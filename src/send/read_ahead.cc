// The read-ahead pool of the sending walk.
#include "send/read_ahead.h"

#include "base/blocking.h"
#include "base/cores.h"

namespace karvelo::send {

std::size_t readers() {
  if (readers_test_override != nullptr) {
    if (const std::size_t forced = readers_test_override(); forced > 0) {
      return forced;
    }
  }
  // One core is the event loop's, which encrypts and sends what is read:
  // readers beside it on two cores only compete with it (the mixed set was
  // slower so), so there the walk reads each batch when it needs it.
  static const std::size_t count =
      usable_cores() <= 2 ? 1 : workers_for(kMaxReaders + 1) - 1;
  return count;
}

asio::thread_pool::executor_type read_ahead_executor() {
  if (readers() == 1) return blocking_pool().get_executor();
  // Leaked on purpose, as the blocking pool is.
  static asio::thread_pool* pool = new asio::thread_pool(readers());
  return pool->get_executor();
}

}  // namespace karvelo::send
