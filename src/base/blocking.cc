// The process-wide pool for blocking jobs.
#include "base/blocking.h"

namespace karvelo {

asio::thread_pool& blocking_pool() {
  // Leaked on purpose: the process may end while a job still blocks (a
  // read from a stalled device), and nothing must wait for it.
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace karvelo
