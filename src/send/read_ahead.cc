// The read-ahead pool of the sending walk.
#include "send/read_ahead.h"

#include "base/blocking.h"
#include "base/cores.h"

namespace karvelo::send {

std::size_t readers() {
  static const std::size_t count = workers_for(kMaxReaders);
  return count;
}

asio::thread_pool::executor_type read_ahead_executor() {
  if (readers() == 1) return blocking_pool().get_executor();
  // Leaked on purpose, as the blocking pool is.
  static asio::thread_pool* pool = new asio::thread_pool(readers());
  return pool->get_executor();
}

}  // namespace karvelo::send
