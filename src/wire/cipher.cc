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
                                 std::span<const std::uint8_t, 24> nonce) {
  crypto_core_hsalsa20(subkey_.data(), nonce.data(), key.data(), nullptr);
  std::copy(nonce.begin() + 16, nonce.end(), nonce_tail_.begin());
}

void TransportCipher::apply(std::span<std::uint8_t> data) {
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::size_t offset = position_ % kBlock;
  if (offset != 0 && n != 0) {
    // The rest of the block that the previous piece started.
    std::size_t take = std::min(n, kBlock - offset);
    for (std::size_t i = 0; i < take; ++i) p[i] ^= partial_.data()[offset + i];
    p += take;
    n -= take;
    position_ += take;
  }
  std::size_t whole = n - n % kBlock;
  if (whole != 0) {
    crypto_stream_salsa20_xor_ic(p, p, whole, nonce_tail_.data(),
                                 position_ / kBlock, subkey_.data());
    p += whole;
    n -= whole;
    position_ += whole;
  }
  if (n != 0) {
    // A block begun here: its keystream is kept for the next piece.
    std::memset(partial_.data(), 0, kBlock);
    crypto_stream_salsa20_xor_ic(partial_.data(), partial_.data(), kBlock,
                                 nonce_tail_.data(), position_ / kBlock,
                                 subkey_.data());
    for (std::size_t i = 0; i < n; ++i) p[i] ^= partial_.data()[i];
    position_ += n;
  }
}

}  // namespace karvelo::wire
