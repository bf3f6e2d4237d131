// The process-wide pool for blocking jobs, and the helper threads that a
// job may share independent calls with.
#include "base/blocking.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

#include "base/cores.h"

namespace karvelo {
namespace {

// Cores that one shared-out job keeps busy, at most: the file-system work
// it is for (creating many small files) gains little from more, as the
// kernel's locks on one folder then take the time.
constexpr std::size_t kAlongsideCap = 6;

// The helpers' own pool, created on first use and leaked like the blocking
// pool. Kept apart from it so that a helper never waits behind a blocking
// job, nor a blocking job behind the helpers.
asio::thread_pool& helper_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(helper_threads());
  return *pool;
}

// What the caller of `run_alongside` and its helpers share. Owned by all of
// them, for a helper may start after the caller has returned; such a helper
// sees `closed` and touches nothing else.
struct Alongside {
  Alongside(std::size_t count, const std::function<void(std::size_t)>& work)
      : count(count), work(&work) {}

  // Takes indices and calls `work` until none is left, keeping the first
  // exception a call throws.
  void drain() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        (*work)(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  }

  const std::size_t count;
  const std::function<void(std::size_t)>* work;  // the caller's, while open
  std::atomic<std::size_t> next{0};
  std::mutex mutex;  // guards what follows
  std::condition_variable idle;
  std::size_t running = 0;  // helpers inside `drain`
  bool closed = false;      // the caller is done taking: helpers stay out
  std::exception_ptr failure;
};

void help(const std::shared_ptr<Alongside>& shared) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return;
    ++shared->running;
  }
  shared->drain();
  std::lock_guard lock(shared->mutex);
  if (--shared->running == 0) shared->idle.notify_all();
}

}  // namespace

asio::thread_pool& blocking_pool() {
  // Leaked on purpose: the process may end while a job still blocks (a
  // read from a stalled device), and nothing must wait for it. One thread:
  // a transfer has at most one job under way at a time (awaited at once,
  // started ahead and awaited before the next, or queued on a strand behind
  // the one running), and a single thread takes them with fewer wake-ups,
  // staying warm on one processor. A job with many independent calls shares
  // them out with `run_alongside`.
  static asio::thread_pool* pool = new asio::thread_pool(1);
  return *pool;
}

std::size_t helper_threads() {
  static const std::size_t helpers = workers_for(kAlongsideCap) - 1;
  return helpers;
}

void run_alongside(std::size_t count,
                   const std::function<void(std::size_t)>& work) {
  const std::size_t helpers =
      count == 0 ? 0 : std::min(helper_threads(), count - 1);
  if (helpers == 0) {
    std::exception_ptr failure;
    for (std::size_t i = 0; i < count; ++i) {
      try {
        work(i);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    return;
  }
  auto shared = std::make_shared<Alongside>(count, work);
  for (std::size_t h = 0; h < helpers; ++h) {
    asio::post(helper_pool(), [shared] { help(shared); });
  }
  shared->drain();
  std::unique_lock lock(shared->mutex);
  shared->closed = true;
  shared->idle.wait(lock, [&] { return shared->running == 0; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace karvelo
