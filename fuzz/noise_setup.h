// The fixed handshake of the Noise fuzz target and its seeds: both sides'
// static and ephemeral keys are constants and every message carries the
// same payload, so each message of the handshake is the same in every run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fuzz_check.h"
#include "wire/noise.h"
#include "wire/noise_payload.h"

namespace karvelo::fuzz {

inline std::array<std::uint8_t, 32> fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

inline wire::NoiseHandshake fixed_handshake(bool is_initiator) {
  auto s = fixed_key(is_initiator ? 1 : 101);
  auto e = fixed_key(is_initiator ? 51 : 151);
  auto handshake =
      wire::NoiseHandshake::create_for_test(is_initiator, s, e, {});
  FUZZ_CHECK(handshake.ok());
  return std::move(*handshake);
}

inline std::vector<std::uint8_t> fixed_payload() {
  std::array<std::uint8_t, wire::kNonceSize> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i)
    nonce[i] = static_cast<std::uint8_t>(i + 1);
  return wire::encode_noise_payload(nonce);
}

}  // namespace karvelo::fuzz
