/*
 * Exercises reuse and limits on local BufferPool objects, so spares held by the thread's shared
 * pool cannot affect the counts.
 */
#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace karvelo {
namespace {

TEST(BufferPoolTest, GivenBufferServesTheNextRequestOfItsClass) {
  BufferPool pool;
  std::vector<std::uint8_t> first = pool.take(4000);
  ASSERT_GE(first.capacity(), 4000u);
  first.assign(4000, 7);
  // The address identifies the allocation, so the test can tell a recycled buffer from a new one.
  const std::uint8_t* memory = first.data();
  pool.give(first);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(pool.kept_bytes(), 4096u);

  // A request of another class does not take it; one of its class does,
  // empty and with room for the request.
  EXPECT_NE(pool.take(100).data(), memory);
  std::vector<std::uint8_t> again = pool.take(4096);
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 4096u);
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(BufferPoolTest, KeepsAtMostItsBoundAndNothingOutsideItsClasses) {
  BufferPool pool;
  std::vector<std::uint8_t> tiny;
  tiny.reserve(64);
  pool.give(tiny);
  std::vector<std::uint8_t> huge = pool.take(1 << 20);
  EXPECT_GE(huge.capacity(), 1u << 20);
  // 1 MiB still fits under the byte bound, so it is the class check that turns this one away.
  pool.give(huge);
  EXPECT_EQ(pool.kept_bytes(), 0u);

  std::vector<std::vector<std::uint8_t>> many;
  // Makes 64 buffers of 64 KiB, 4 MiB in all; the first 32 given back fill the 2 MiB bound exactly
  // and the rest are freed.
  for (std::size_t i = 0; i < 2 * BufferPool::kKeptBytes / 65536; ++i) {
    many.push_back(pool.take(65536));
  }
  for (auto& b : many) pool.give(b);
  EXPECT_EQ(pool.kept_bytes(), BufferPool::kKeptBytes);
  for (auto& b : many) EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace karvelo
