// Byte buffers recycled on the thread that turns them over. A transfer of
// small files decodes thousands of 512-byte and 4 KiB payloads a second,
// and gathers as many file contents, while megabytes of them wait unread;
// the heap, growing and searching under that churn, cost more than the
// copies themselves. Whoever is done with such a buffer gives it back here
// and the next one is taken from here. Each thread has its own pool (the
// decoder, the stream's reader and the extraction scheduler share the
// io_context thread), so no locks; a buffer given back on another thread
// simply joins that thread's pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace karvelo {

class BufferPool {
 public:
  // Bytes of spare buffers kept at most; the rest go back to the heap.
  static constexpr std::size_t kKeptBytes = 2 * 1024 * 1024;

  // An empty buffer with room for at least `size` bytes: a spare one when
  // there is one, otherwise a new one of its size class.
  std::vector<std::uint8_t> take(std::size_t size);
  // Takes `buffer` back for reuse, or lets it go (it is left empty either
  // way) when the pool is full or the buffer is too small or too large.
  void give(std::vector<std::uint8_t>& buffer);

  std::size_t kept_bytes() const { return kept_; }

 private:
  // Size classes are powers of two from 512 bytes to 64 KiB. A spare
  // buffer sits in the largest class its capacity covers and serves
  // requests up to that class's size.
  static constexpr std::size_t kSmallestClass = 512;
  static constexpr std::size_t kClasses = 8;

  static std::size_t class_covering(std::size_t size);

  std::array<std::vector<std::vector<std::uint8_t>>, kClasses> spare_;
  std::size_t kept_ = 0;
};

// This thread's pool.
BufferPool& buffer_pool();

}  // namespace karvelo
