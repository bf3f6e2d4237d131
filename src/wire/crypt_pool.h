// A small pool of threads that XOR long runs of a transport cipher's
// keystream side by side. A run is cut at 64-byte block boundaries of the
// stream into one piece per worker; the calling thread takes the first
// piece itself and returns once every piece is done, so the bytes are final
// when the call returns and the caller never shares its buffers beyond it.
// Short runs, and every run of a pool of one worker, stay on the calling
// thread: one core pays no hand-overs. Helper threads start at the first run
// long enough to split and end with the pool.
//
// A run takes tens of microseconds, about what waking a sleeping thread
// costs, so a helper that finished its piece watches for the next one for a
// short while (yielding its core to anything else that is ready) before it
// sleeps, and the caller watches for the last piece the same way. A piece
// no helper has taken by the time the caller is done with its own is the
// caller's too: on cores busy with other work a helper may not run soon,
// and the caller never waits for one that has not started.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  static constexpr std::size_t kMinPiece = 32 * 1024;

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
  // One helper's piece. The caller writes `cipher`, `offset` and `data`,
  // publishes them by clearing `taken`, then wakes the helper by moving
  // `generation` on. Whoever sets `taken` first (the helper once it sees
  // the move, or the caller after its own piece) does the piece and counts
  // down `outstanding_`; after that the caller may write them again.
  struct Slot {
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> taken{true};
    const TransportCipher* cipher = nullptr;
    std::uint64_t offset = 0;
    std::span<std::uint8_t> data;
  };

  void start_helpers();
  void helper(Slot& slot);

  const std::size_t workers_;
  // One run at a time.
  std::mutex run_mutex_;
  // Pieces handed to helpers in this run and not yet done.
  std::atomic<std::size_t> outstanding_{0};
  std::atomic<bool> stopping_{false};
  // The caller's, under `run_mutex_`.
  std::uint64_t generation_ = 0;
  bool started_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> helpers_;
};

}  // namespace karvelo::wire
