// Helpers of the micro-benchmarks: an in-memory byte source, a way to run
// one coroutine to completion, and the process's CPU time.
#pragma once

#include <sys/resource.h>
#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <span>
#include <vector>

#include "base/byte_stream.h"

namespace karvelo::micro {

// User plus system time of the whole process so far, in seconds.
inline double process_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Hands out `bytes` in reads of at most `piece` bytes, like payloads do.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes,
                        std::size_t piece = 8192)
      : rest_(bytes), piece_(piece) {}
  asio::awaitable<Result<std::size_t>> read(
      std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), rest_.size(), piece_});
    std::memcpy(buffer.data(), rest_.data(), n);
    rest_ = rest_.subspan(n);
    co_return n;
  }

 private:
  std::span<const std::uint8_t> rest_;
  std::size_t piece_;
};

// Runs `make()`'s coroutine on a fresh io_context until it ends.
template <typename Make>
void run_task(Make make) {
  asio::io_context io;
  asio::co_spawn(io, make(), asio::detached);
  io.run();
}

}  // namespace karvelo::micro
