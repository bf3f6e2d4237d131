// Unsigned LEB128 varints, the integer encoding of frame lengths, message
// headers, extension ids and Protocol Buffers fields: seven value bits per
// byte, least significant group first, 0x80 set on every byte but the last.
// Callers decide how many bytes they accept and what a bad varint means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace karvelo::wire {

// The most bytes a 64-bit value takes.
inline constexpr std::size_t kMaxVarintBytes = 10;

// The number of bytes `value` takes, at least 1.
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Writes `value` at `out`, which must have room for `varint_size(value)`
// bytes, and returns the count written.
inline std::size_t encode_varint(std::uint64_t value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// Appends `value` to `out`.
inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Byte by byte: GCC 12 cannot see that a bulk copy of the encoded bytes
  // stays within them, and warns.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

enum class VarintStatus {
  kOk,
  // The input ended before a byte without the continuation flag.
  kTruncated,
  // The value does not fit into 64 bits (more than 10 bytes, or a 10th
  // byte above 1).
  kOverflow,
};

struct VarintDecoded {
  VarintStatus status = VarintStatus::kTruncated;
  std::uint64_t value = 0;
  // Bytes taken; meaningful only when status is kOk.
  std::size_t length = 0;
};

// Decodes a varint from the start of `in`.
inline VarintDecoded decode_varint(std::span<const std::uint8_t> in) {
  VarintDecoded d;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t byte = in[i];
    if (i == kMaxVarintBytes - 1 && byte > 1) {
      d.status = VarintStatus::kOverflow;
      return d;
    }
    d.value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      d.status = VarintStatus::kOk;
      d.length = i + 1;
      return d;
    }
  }
  d.status = VarintStatus::kTruncated;
  return d;
}

}  // namespace karvelo::wire
