// The handshake payload that every Noise handshake message carries: a
// Protocol Buffers message whose field 1, `nonce`, holds the sender's
// 24-byte transport nonce, and whose repeated field 2, `features`, names
// what this end will require of the connection when its peer names it too
// (karvelo announces "karvelo-verify" there). The handshake authenticates
// the payloads of messages 2 and 3, so a feature named there cannot be
// stripped on the way; message 1 travels in clear and carries the nonce
// alone. Peers that know only `nonce` skip `features` as an unknown field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace karvelo::wire {

inline constexpr std::size_t kNonceSize = 24;
// The payload with a nonce and no features.
inline constexpr std::size_t kNoisePayloadSize = 2 + kNonceSize;

struct NoisePayload {
  std::vector<std::uint8_t> nonce;
  std::vector<std::string> features;
};

// 0x0a, 0x18, the 24 nonce bytes, then one field 2 per feature, in order.
std::vector<std::uint8_t> encode_noise_payload(
    std::span<const std::uint8_t, kNonceSize> nonce,
    const std::vector<std::string>& features = {});

// The fields (`nonce`: last one wins, empty when absent; `features` in
// order), or "failed to decode Protobuf message: ..." (invalid data).
Result<NoisePayload> decode_noise_payload(
    std::span<const std::uint8_t> payload);

}  // namespace karvelo::wire
