// A small pool of threads that XOR long runs of a transport cipher's
// keystream side by side. A run is cut at 64-byte block boundaries of the
// stream into one piece per worker; the calling thread takes the first
// piece itself and returns once every piece is done, so the bytes are final
// when the call returns and the caller never shares its buffers beyond it.
// Short runs, and every run of a pool of one worker, stay on the calling
// thread: one core pays no hand-overs. Helper threads start at the first run
// long enough to split and end with the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "wire/cipher.h"

namespace karvelo::wire {

class CryptPool {
 public:
  // Runs shorter than this stay on the calling thread.
  static constexpr std::size_t kSplitFrom = 64 * 1024;
  // No piece is shorter than this (except the last of a run).
  static constexpr std::size_t kMinPiece = 16 * 1024;

  // `workers` counts the calling thread; at least 1.
  explicit CryptPool(std::size_t workers);
  CryptPool(const CryptPool&) = delete;
  CryptPool& operator=(const CryptPool&) = delete;
  // Stops and joins the helpers.
  ~CryptPool();

  std::size_t workers() const { return workers_; }

  // Does what `cipher.apply(data)` does, in pieces on the workers when
  // `data` is long enough. One run at a time: callers on several threads
  // take turns.
  void apply(TransportCipher& cipher, std::span<std::uint8_t> data);

 private:
  struct Piece {
    std::uint64_t offset = 0;
    std::span<std::uint8_t> data;
  };

  void start_helpers();
  void helper(std::size_t index);

  const std::size_t workers_;
  // One run at a time.
  std::mutex run_mutex_;
  // Guards everything below; the helpers wait on `start_` for a new
  // generation and the caller on `done_` for `outstanding_` to reach 0.
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  std::size_t outstanding_ = 0;
  bool stopping_ = false;
  const TransportCipher* cipher_ = nullptr;
  // Piece i + 1 is helper i's; piece 0 is the caller's.
  std::vector<Piece> pieces_;
  std::vector<std::thread> helpers_;
};

}  // namespace karvelo::wire
