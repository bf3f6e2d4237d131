// The one way async code runs blocking file-system work: the job goes to a
// process-wide thread pool and the awaiting coroutine resumes on its own
// executor with the job's result. The pool is never waited for at exit.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace karvelo {

// The pool for blocking jobs, created on first use.
asio::thread_pool& blocking_pool();

// Runs `job()` on the blocking pool and returns its result (which must not be
// void) to the calling coroutine, on the coroutine's executor. An exception
// the job throws is rethrown in the coroutine rather than ending the pool's
// thread, and with it the process.
template <typename Job>
asio::awaitable<std::invoke_result_t<Job&>> run_blocking(Job job) {
  using R = std::invoke_result_t<Job&>;
  static_assert(!std::is_void_v<R>, "blocking jobs return a value");
  auto home = co_await asio::this_coro::executor;
  std::optional<R> result = co_await asio::async_initiate<
      decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
      [home, job = std::move(job)](auto handler) mutable {
        asio::post(blocking_pool(), [home, job = std::move(job),
                                     handler = std::move(handler)]() mutable {
          std::exception_ptr failure;
          std::optional<R> result;
          try {
            result.emplace(job());
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(home, [handler = std::move(handler), failure,
                            result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace karvelo
