// The handshake payload that every Noise handshake message carries: a
// Protocol Buffers message with one bytes field, `nonce` (field 1), holding
// the sender's 24-byte transport nonce.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace karvelo::wire {

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kNoisePayloadSize = 2 + kNonceSize;

// 0x0a, 0x18, then the 24 nonce bytes.
std::array<std::uint8_t, kNoisePayloadSize> encode_noise_payload(
    std::span<const std::uint8_t, kNonceSize> nonce);

// The `nonce` field (last one wins; empty when absent), or
// "failed to decode Protobuf message: ..." (invalid data).
Result<std::vector<std::uint8_t>> decode_noise_payload(
    std::span<const std::uint8_t> payload);

}  // namespace karvelo::wire
