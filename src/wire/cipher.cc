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
  // The rest starts on a block boundary; the keystream of a block it
  // begins at its end is kept for the next piece.
  xor_at(position_, {p, n}, partial_.data());
  position_ += n;
}

void TransportCipher::block_keystream(std::uint64_t block,
                                      std::uint8_t* out) const {
  std::memset(out, 0, kBlock);
  crypto_stream_salsa20_xor_ic(out, out, kBlock, nonce_tail_.data(), block,
                               subkey_.data());
}

void TransportCipher::apply_at(std::uint64_t offset,
                               std::span<std::uint8_t> data) const {
  Secret<64> edge;
  xor_at(offset, data, edge.data());
}

void TransportCipher::xor_at(std::uint64_t offset, std::span<std::uint8_t> data,
                             std::uint8_t* edge) const {
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::size_t inside = offset % kBlock;
  if (inside != 0 && n != 0) {
    // The piece starts inside a block: its rest, from that block's stream.
    block_keystream(offset / kBlock, edge);
    std::size_t take = std::min(n, kBlock - inside);
    for (std::size_t i = 0; i < take; ++i) p[i] ^= edge[inside + i];
    p += take;
    n -= take;
    offset += take;
  }
  std::size_t whole = n - n % kBlock;
  if (whole != 0) {
    crypto_stream_salsa20_xor_ic(p, p, whole, nonce_tail_.data(),
                                 offset / kBlock, subkey_.data());
    p += whole;
    n -= whole;
    offset += whole;
  }
  if (n != 0) {
    block_keystream(offset / kBlock, edge);
    for (std::size_t i = 0; i < n; ++i) p[i] ^= edge[i];
  }
}

void TransportCipher::skip(std::uint64_t n) {
  if (n == 0) return;
  position_ += n;
  // The next piece may start inside the block this run ended in.
  if (position_ % kBlock != 0) {
    block_keystream(position_ / kBlock, partial_.data());
  }
}

}  // namespace karvelo::wire
