// Encoding and decoding of the handshake payload.
#include "wire/noise_payload.h"

#include <algorithm>

#include "wire/protobuf.h"

namespace karvelo::wire {

// Converts between a nonce and a one-field protobuf message, writing the fixed layout by hand but
// reading through the general decoder, which skips unknown fields.
std::array<std::uint8_t, kNoisePayloadSize> encode_noise_payload(
    std::span<const std::uint8_t, kNonceSize> nonce) {
  std::array<std::uint8_t, kNoisePayloadSize> out{};
  // Field 1, length-delimited: (1 << 3) | 2 = 0x0a.
  out[0] = 0x0a;
  out[1] = kNonceSize;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 2);
  return out;
}

Result<std::vector<std::uint8_t>> decode_noise_payload(
    std::span<const std::uint8_t> payload) {
  // Stays empty, and is returned as success, if field 1 is absent.
  std::vector<std::uint8_t> nonce;
  pb::Decoder d(payload);
  pb::DecodeStatus s =
      d.message([&](std::uint32_t tag, pb::WireType wt, int depth) {
        if (tag == 1)
          return pb::in(d.bytes(wt, nonce), "NoisePayload", "nonce");
        return d.skip(tag, wt, depth);
      });
  if (s) return pb::to_error(*s);
  return nonce;
}

}  // namespace karvelo::wire
