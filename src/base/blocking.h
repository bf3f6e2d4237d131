// The one way async code runs blocking file-system work: the job goes to a
// process-wide thread pool and the awaiting coroutine resumes on its own
// executor with the job's result. The pool is never waited for at exit.
// A blocking job may also share out independent calls with a few helper
// threads beside it, one per usable core.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace karvelo {

// The pool for blocking jobs, created on first use.
asio::thread_pool& blocking_pool();

// Blocking jobs started on one strand run one at a time, in the order they
// were started, whatever the size of the pool.
using BlockingStrand = asio::strand<asio::thread_pool::executor_type>;
inline BlockingStrand blocking_strand() {
  return asio::make_strand(blocking_pool().get_executor());
}

// Threads that `run_alongside` adds to its caller: one fewer than the
// usable cores, at most five; none on one core.
std::size_t helper_threads();

// Blocking: calls `work(i)` once for each `i` below `count`, taken in
// increasing order by the calling thread and by up to `helper_threads()`
// helpers, and returns once every call has returned. The caller never
// waits for a helper that has not started: one that starts late finds
// nothing left to take. So the caller may be a blocking job itself, and
// with no helpers the calls simply run in order on the caller's thread. The
// first exception a call throws is rethrown here, once the others are done.
void run_alongside(std::size_t count,
                   const std::function<void(std::size_t)>& work);

namespace detail {

// Runs `job()` on `where` (the blocking pool or a strand of it), then
// `deliver(failure, result)` on `home`: the job's exception, if it threw
// one, or its result.
template <typename R, typename Where, typename Job, typename Deliver>
void post_blocking_on(const Where& where, const asio::any_io_executor& home,
                      Job job, Deliver deliver) {
  // The job keeps `home`'s context running until it has handed its result
  // over: without that, the result's arrival could let the context's run
  // return, and the context be destroyed, while this thread still wakes it.
  asio::any_io_executor tracked =
      asio::prefer(home, asio::execution::outstanding_work.tracked);
  asio::post(where, [home, tracked = std::move(tracked), job = std::move(job),
                     deliver = std::move(deliver)]() mutable {
    std::exception_ptr failure;
    std::optional<R> result;
    try {
      result.emplace(job());
    } catch (...) {
      failure = std::current_exception();
    }
    asio::post(home,
               [deliver = std::move(deliver), failure = std::move(failure),
                result = std::move(result)]() mutable {
                 std::move(deliver)(failure, std::move(result));
               });
  });
}

template <typename R, typename Job, typename Deliver>
void post_blocking(const asio::any_io_executor& home, Job job,
                   Deliver deliver) {
  post_blocking_on<R>(blocking_pool().get_executor(), home, std::move(job),
                      std::move(deliver));
}

}  // namespace detail

// Runs `job()` on the blocking pool and returns its result (which must not be
// void) to the calling coroutine, on the coroutine's executor. An exception
// the job throws is rethrown in the coroutine rather than ending the pool's
// thread, and with it the process.
template <typename Job>
asio::awaitable<std::invoke_result_t<Job&>> run_blocking(Job job) {
  using R = std::invoke_result_t<Job&>;
  static_assert(!std::is_void_v<R>, "blocking jobs return a value");
  auto home = co_await asio::this_coro::executor;
  std::optional<R> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<R>)>(
          [home, job = std::move(job)](auto handler) mutable {
            detail::post_blocking<R>(home, std::move(job), std::move(handler));
          },
          asio::use_awaitable);
  co_return std::move(*result);
}

// A blocking job started at once and awaited later, so that the caller's
// own work overlaps it. Its result comes back on `home`, as with
// run_blocking, so it must be awaited before `home`'s context goes. The job
// must own everything it touches, for the handle may still be dropped first
// (when the process ends on an error); the result is then discarded.
template <typename R>
class StartedJob {
 public:
  template <typename Job>
  StartedJob(const asio::any_io_executor& home, Job job)
      : StartedJob(home, blocking_pool().get_executor(), std::move(job)) {}

  // Runs the job on `where`: a strand of the blocking pool runs the jobs
  // started on it one at a time, in the order they were started.
  template <typename Where, typename Job>
  StartedJob(const asio::any_io_executor& home, const Where& where, Job job)
      : state_(std::make_shared<State>(home)) {
    detail::post_blocking_on<R>(
        where, home, std::move(job),
        [state = state_](std::exception_ptr failure, std::optional<R> result) {
          state->result = std::move(result);
          state->failure = failure;
          state->done.try_send(std::error_code{}, true);
        });
  }

  StartedJob(const StartedJob&) = delete;
  StartedJob& operator=(const StartedJob&) = delete;
  StartedJob(StartedJob&&) noexcept = default;
  StartedJob& operator=(StartedJob&&) noexcept = default;

  // The job's result, or its exception rethrown; to be awaited once. A wait
  // that ends without the result (cancelled) throws.
  asio::awaitable<R> result() {
    co_await state_->done.async_receive(asio::use_awaitable);
    if (state_->failure) std::rethrow_exception(state_->failure);
    co_return std::move(*state_->result);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& home) : done(home, 1) {}
    asio::experimental::channel<void(std::error_code, bool)> done;
    std::optional<R> result;
    std::exception_ptr failure;
  };
  std::shared_ptr<State> state_;
};

}  // namespace karvelo
