// The transport cipher of one direction of a connection: XSalsa20 with a
// 32-byte key and a 24-byte nonce, its keystream XORed onto consecutive bytes
// of that direction from block 0 on, across frame boundaries. It keeps its
// position, so a piece that ends inside a 64-byte keystream block leaves the
// next piece starting at the right offset in that block. Any stretch of the
// keystream can also be applied on its own (`apply_at`), so that a long run
// is split at block boundaries and XORed by several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/secret.h"

namespace karvelo::wire {

class TransportCipher {
 public:
  TransportCipher(std::span<const std::uint8_t, 32> key,
                  std::span<const std::uint8_t, 24> nonce);

  // XORs the next `data.size()` keystream bytes onto `data` in place.
  void apply(std::span<std::uint8_t> data);

  // XORs the keystream bytes from `offset` on onto `data`, in place,
  // leaving the position where it is. Reads only the key, so several
  // threads may call it at once on disjoint data.
  void apply_at(std::uint64_t offset, std::span<std::uint8_t> data) const;
  // Moves the position past `n` bytes that were XORed with `apply_at`.
  void skip(std::uint64_t n);

  // Keystream bytes used so far.
  std::uint64_t position() const { return position_; }

 private:
  // XSalsa20 is Salsa20 under a subkey derived once from the key and the
  // nonce's first 16 bytes, with the nonce's last 8 bytes.
  Secret<32> subkey_;
  std::array<std::uint8_t, 8> nonce_tail_;
  std::uint64_t position_ = 0;
  // The keystream of the block the last piece ended inside.
  Secret<64> partial_;

  // The keystream of block `block` into `out`.
  void block_keystream(std::uint64_t block, std::uint8_t* out) const;
  // XORs `data` with the keystream from stream offset `offset`; the
  // keystream of a block that the data begin or end inside is made in
  // `edge` (64 bytes), where the last such block's stays.
  void xor_at(std::uint64_t offset, std::span<std::uint8_t> data,
              std::uint8_t* edge) const;
};

}  // namespace karvelo::wire
