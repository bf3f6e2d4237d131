// The workers of a crypt pool and how a run is cut into pieces.
#include "wire/crypt_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace karvelo::wire {
namespace {

constexpr std::uint64_t kBlock = 64;
// How long a thread watches for what it waits for before it sleeps: longer
// than the gap between two runs of a transfer at full speed (a 128 KiB write
// every 70 to 100 us), so that a helper stays awake between them. At 50 us
// nearly every run paid a wake-up on the event loop's thread (an eighth of
// its time on big files) and one more wait for the woken helper.
constexpr auto kWatch = std::chrono::microseconds(150);

// Waits until `value` differs from `old`: watching for up to `kWatch`,
// giving the core to any other ready thread meanwhile, then sleeping until
// notified.
template <typename T>
T await_change(const std::atomic<T>& value, T old) {
  auto until = std::chrono::steady_clock::now() + kWatch;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      T now = value.load(std::memory_order_acquire);
      if (now != old) return now;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) break;
    sched_yield();
  }
  for (;;) {
    value.wait(old, std::memory_order_acquire);
    T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
  }
}

}  // namespace

CryptPool::CryptPool(std::size_t workers)
    : workers_(std::max<std::size_t>(workers, 1)) {}

CryptPool::~CryptPool() {
  stopping_.store(true, std::memory_order_release);
  for (const std::unique_ptr<Slot>& slot : slots_) {
    // A moved generation with no piece behind it: the helper sees
    // `stopping_` and ends.
    slot->generation.fetch_add(1, std::memory_order_release);
    slot->generation.notify_one();
  }
  for (std::thread& t : helpers_) t.join();
}

void CryptPool::start_helpers() {
  slots_.reserve(workers_ - 1);
  helpers_.reserve(workers_ - 1);
  for (std::size_t i = 0; i + 1 < workers_; ++i) {
    slots_.push_back(std::make_unique<Slot>());
  }
  for (const std::unique_ptr<Slot>& slot : slots_) {
    try {
      helpers_.emplace_back([this, s = slot.get()] { helper(*s); });
    } catch (const std::system_error&) {
      // No more threads to be had (a process or memory limit): the runs
      // are split over the helpers that did start, or stay inline.
      break;
    }
  }
  started_ = true;
}

void CryptPool::helper(Slot& slot) {
  std::uint64_t seen = 0;
  for (;;) {
    seen = await_change(slot.generation, seen);
    if (stopping_.load(std::memory_order_acquire)) return;
    // The caller may have done the piece itself already.
    if (slot.taken.exchange(true, std::memory_order_acq_rel)) continue;
    slot.cipher->apply_at(slot.offset, slot.data);
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      outstanding_.notify_one();
    }
  }
}

void CryptPool::apply(TransportCipher& cipher, std::span<std::uint8_t> data) {
  if (data.size() < kSplitFrom || workers_ < 2) return cipher.apply(data);
  std::lock_guard run(run_mutex_);
  if (!started_) start_helpers();
  std::size_t count = std::min(helpers_.size() + 1, data.size() / kMinPiece);
  if (count < 2) return cipher.apply(data);
  // Equal pieces, each ending on a block boundary of the stream (the last
  // one at the run's end), so that only the run's own edges fall inside a
  // block. Piece 0 is the caller's, piece i + 1 helper i's.
  std::uint64_t begin = cipher.position();
  std::uint64_t end = begin + data.size();
  std::uint64_t step = data.size() / count;
  auto cut = [&](std::size_t i) -> std::uint64_t {
    if (i == count) return end;
    return std::max(begin, (begin + i * step) / kBlock * kBlock);
  };
  ++generation_;
  outstanding_.store(count - 1, std::memory_order_relaxed);
  for (std::size_t i = 1; i < count; ++i) {
    Slot& slot = *slots_[i - 1];
    std::uint64_t from = cut(i);
    slot.cipher = &cipher;
    slot.offset = from;
    slot.data = data.subspan(from - begin, cut(i + 1) - from);
    slot.taken.store(false, std::memory_order_release);
    slot.generation.store(generation_, std::memory_order_release);
    slot.generation.notify_one();
  }
  std::uint64_t mine = cut(1);
  cipher.apply_at(begin, data.first(mine - begin));
  for (std::size_t i = 1; i < count; ++i) {
    Slot& slot = *slots_[i - 1];
    if (slot.taken.exchange(true, std::memory_order_acq_rel)) continue;
    cipher.apply_at(slot.offset, slot.data);
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
  }
  for (std::size_t left = outstanding_.load(std::memory_order_acquire);
       left != 0;) {
    left = await_change(outstanding_, left);
  }
  cipher.skip(data.size());
}

}  // namespace karvelo::wire
