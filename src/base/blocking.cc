// The process-wide pool for blocking jobs.
#include "base/blocking.h"

namespace karvelo {

asio::thread_pool& blocking_pool() {
  // Leaked on purpose: the process may end while a job still blocks (a
  // read from a stalled device), and nothing must wait for it. One thread:
  // a transfer has at most one job under way at a time (awaited at once,
  // started ahead and awaited before the next, or queued on a strand behind
  // the one running), and a single thread takes them with fewer wake-ups,
  // staying warm on one processor.
  static asio::thread_pool* pool = new asio::thread_pool(1);
  return *pool;
}

}  // namespace karvelo
