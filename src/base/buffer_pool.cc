/*
 * Buffers move between callers and per-class stacks of spares, with kept_ tracking the capacity
 * parked there: take() rounds a request up to its class, give() rounds a capacity down.
 */
#include "base/buffer_pool.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace karvelo {

// Sizes 0 to 512 give 0, 513 gives 1 and 65536 gives 7; a larger size gives kClasses or more,
// which callers must check before indexing spare_.
std::size_t BufferPool::class_covering(std::size_t size) {
  const std::size_t rounded = std::bit_ceil(std::max(size, kSmallestClass));
  return static_cast<std::size_t>(std::countr_zero(rounded) -
                                  std::countr_zero(kSmallestClass));
}

std::vector<std::uint8_t> BufferPool::take(std::size_t size) {
  const std::size_t index = class_covering(size);
  std::vector<std::uint8_t> buffer;
  if (index >= kClasses) {
    buffer.reserve(size);
    return buffer;
  }
  auto& spare = spare_[index];
  if (spare.empty()) {
    buffer.reserve(kSmallestClass << index);
    return buffer;
  }
  buffer = std::move(spare.back());
  spare.pop_back();
  kept_ -= buffer.capacity();
  return buffer;
}

void BufferPool::give(std::vector<std::uint8_t>& buffer) {
  std::vector<std::uint8_t> held = std::move(buffer);
  buffer.clear();
  const std::size_t capacity = held.capacity();
  if (capacity < kSmallestClass || kept_ + capacity > kKeptBytes) return;
  // The class whose requests all fit in this capacity.
  std::size_t index = class_covering(capacity);
  // Rounds down: capacity 6000 is covered by class 4 (8192) but can only serve class 3 (4096).
  if ((kSmallestClass << index) > capacity) --index;
  if (index >= kClasses) return;
  held.clear();
  kept_ += capacity;
  spare_[index].push_back(std::move(held));
}

BufferPool& buffer_pool() {
  thread_local BufferPool pool;
  return pool;
}

}  // namespace karvelo
