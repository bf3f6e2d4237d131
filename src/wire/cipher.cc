// XSalsa20 from libsodium, applied at an arbitrary keystream position.
#include "wire/cipher.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace karvelo::wire {
namespace {
constexpr std::size_t kBlock = 64;
}

TransportCipher::TransportCipher(std::span<const std::uint8_t, 32> key,
                                 std::span<const std::uint8_t, 24> nonce)
    : key_(key) {
  std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}

void TransportCipher::apply(std::span<std::uint8_t> data) {
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::size_t offset = position_ % kBlock;
  if (offset != 0 && n != 0) {
    // Finish the block that the previous piece started.
    std::size_t take = std::min(n, kBlock - offset);
    std::uint8_t block[kBlock] = {};
    std::memcpy(block + offset, p, take);
    crypto_stream_xsalsa20_xor_ic(block, block, kBlock, nonce_.data(),
                                  position_ / kBlock, key_.data());
    std::memcpy(p, block + offset, take);
    sodium_memzero(block, kBlock);
    p += take;
    n -= take;
    position_ += take;
  }
  if (n != 0) {
    crypto_stream_xsalsa20_xor_ic(p, p, n, nonce_.data(), position_ / kBlock,
                                  key_.data());
    position_ += n;
  }
}

}  // namespace karvelo::wire
