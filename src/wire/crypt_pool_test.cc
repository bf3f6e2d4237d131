// Tests of keystream stretches applied on their own and of long runs split
// over a crypt pool, each compared byte for byte with libsodium's XSalsa20
// over the whole stream.
#include "wire/crypt_pool.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "wire/cipher.h"

namespace karvelo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Stream {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  Bytes plain;
  Bytes expected;  // `plain` under the whole stream's keystream

  Stream(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    for (auto& b : key) b = random();
    for (auto& b : nonce) b = random();
    plain.resize(size);
    for (auto& b : plain) b = random();
    expected = plain;
    crypto_stream_xsalsa20_xor(expected.data(), expected.data(),
                               expected.size(), nonce.data(), key.data());
  }
  TransportCipher cipher() const { return TransportCipher(key, nonce); }
};

// Any stretch at any offset, in any order, gives the bytes the sequential
// stream gives there, and leaves the position alone.
TEST(TransportCipherApplyAtTest, StretchesAtAnyOffsetMatchTheStream) {
  Stream s(5000, 1);
  TransportCipher cipher = s.cipher();
  std::mt19937 random(2);
  for (int round = 0; round < 500; ++round) {
    std::size_t offset = random() % s.plain.size();
    std::size_t length = random() % (s.plain.size() - offset + 1);
    Bytes data(s.plain.begin() + offset, s.plain.begin() + offset + length);
    cipher.apply_at(offset, data);
    ASSERT_TRUE(
        std::equal(data.begin(), data.end(), s.expected.begin() + offset))
        << "offset " << offset << " length " << length;
  }
  EXPECT_EQ(cipher.position(), 0u);
}

// Runs XORed out of order by `apply_at` and then skipped leave the
// sequential cipher where it would be, inside a block or on its edge.
TEST(TransportCipherApplyAtTest, SkipContinuesTheSequentialStream) {
  struct Case {
    std::size_t first;    // applied in order
    std::size_t skipped;  // applied with apply_at, then skipped
  };
  const Case cases[] = {{0, 64}, {0, 65}, {1, 63},   {1, 64},  {63, 2},
                        {64, 0}, {10, 1}, {5, 1000}, {100, 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.skipped);
    Stream s(c.first + c.skipped + 200, 3);
    Bytes data = s.plain;
    TransportCipher cipher = s.cipher();
    cipher.apply({data.data(), c.first});
    cipher.apply_at(c.first, {data.data() + c.first, c.skipped});
    cipher.skip(c.skipped);
    EXPECT_EQ(cipher.position(), c.first + c.skipped);
    // The rest in small odd pieces, so the kept block is used.
    for (std::size_t at = c.first + c.skipped; at < data.size(); at += 7) {
      cipher.apply(
          {data.data() + at, std::min<std::size_t>(7, data.size() - at)});
    }
    EXPECT_EQ(data, s.expected);
  }
}

// Long runs through pools of several sizes: each run starts where the last
// left the stream, often inside a block, and short runs between them go the
// sequential way.
TEST(CryptPoolTest, SplitRunsMatchTheSequentialStream) {
  struct Case {
    std::size_t workers;
    std::vector<std::size_t> runs;
  };
  const std::size_t k = CryptPool::kSplitFrom;
  const Case cases[] = {
      {1, {k, 3 * k + 5}},
      {2, {k, 1, k + 1, 63, 2 * k - 1}},
      {3, {7, k, k + 64, 5, 256 * 1024 + 13}},
      {4, {k - 1, k, k + 1, 33, 1 << 20, 9, 4 * k + 63}},
      {8, {1, 2, 4 * k, 61, 300001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers");
    std::size_t total = 0;
    for (std::size_t r : c.runs) total += r;
    Stream s(total, 4 + c.workers);
    Bytes data = s.plain;
    TransportCipher cipher = s.cipher();
    CryptPool pool(c.workers);
    std::size_t at = 0;
    for (std::size_t r : c.runs) {
      pool.apply(cipher, {data.data() + at, r});
      at += r;
      ASSERT_EQ(cipher.position(), at);
    }
    EXPECT_EQ(data, s.expected);
  }
}

// Random run lengths, many of them long, on one pool in turn.
TEST(CryptPoolTest, RandomRunsMatchTheSequentialStream) {
  Stream s(8 << 20, 20);
  Bytes data = s.plain;
  TransportCipher cipher = s.cipher();
  CryptPool pool(4);
  std::mt19937 random(21);
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t r = random() % 2 == 0 ? random() % 200 : random() % (600 << 10);
    r = std::min(r, data.size() - at);
    pool.apply(cipher, {data.data() + at, r});
    at += r;
  }
  EXPECT_EQ(data, s.expected);
}

// Runs far apart find the helpers asleep and wake them; a pool whose
// helpers never started, or sleep, ends cleanly.
TEST(CryptPoolTest, RunsAfterThePauseWakeSleepingHelpers) {
  Stream s(6 * CryptPool::kSplitFrom, 40);
  Bytes data = s.plain;
  TransportCipher cipher = s.cipher();
  {
    CryptPool pool(4);
    for (std::size_t at = 0; at < data.size();
         at += 2 * CryptPool::kSplitFrom) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pool.apply(cipher, {data.data() + at, 2 * CryptPool::kSplitFrom});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(data, s.expected);
  CryptPool unused(4);
}

// Two threads sharing one pool take turns; each stream comes out right.
TEST(CryptPoolTest, CallersOnTwoThreadsTakeTurns) {
  CryptPool pool(3);
  Stream a(4 << 20, 30), b(4 << 20, 31);
  Bytes da = a.plain, db = b.plain;
  auto run = [&pool](const Stream& s, Bytes& data) {
    TransportCipher cipher = s.cipher();
    for (std::size_t at = 0; at < data.size(); at += 300000) {
      std::size_t r = std::min<std::size_t>(300000, data.size() - at);
      pool.apply(cipher, {data.data() + at, r});
    }
  };
  std::thread other([&] { run(b, db); });
  run(a, da);
  other.join();
  EXPECT_EQ(da, a.expected);
  EXPECT_EQ(db, b.expected);
}

}  // namespace
}  // namespace karvelo::wire
