// Encoding and decoding of the handshake payload.
#include "wire/noise_payload.h"

#include <algorithm>

#include "wire/protobuf.h"

namespace karvelo::wire {

// Sizes the buffer in one pass and fills it in a second. The writer gets only a pointer, so both
// passes must name the same fields in the same order. A feature "x" adds 3 bytes to the 26 of the
// nonce field.
std::vector<std::uint8_t> encode_noise_payload(
    std::span<const std::uint8_t, kNonceSize> nonce,
    const std::vector<std::string>& features) {
  pb::SizeCounter size;
  size.bytes(1, nonce);
  for (const std::string& feature : features) size.string(2, feature);
  std::vector<std::uint8_t> out(size.size());
  pb::Writer w(out.data());
  w.bytes(1, nonce);
  for (const std::string& feature : features) w.string(2, feature);
  return out;
}

// Accepts a nonce of any length; the protocol engine rejects one shorter than 24 bytes.
Result<NoisePayload> decode_noise_payload(
    std::span<const std::uint8_t> payload) {
  NoisePayload out;
  pb::Decoder d(payload);
  pb::DecodeStatus s =
      d.message([&](std::uint32_t tag, pb::WireType wt, int depth) {
        if (tag == 1) {
          return pb::in(d.bytes(wt, out.nonce), "NoisePayload", "nonce");
        }
        if (tag == 2) {
          std::string feature;
          pb::DecodeStatus fs = d.string(wt, feature);
          // A set status means failure, so a name is kept only when it decoded.
          if (!fs) out.features.push_back(std::move(feature));
          return pb::in(std::move(fs), "NoisePayload", "features");
        }
        return d.skip(tag, wt, depth);
      });
  if (s) return pb::to_error(*s);
  return out;
}

}  // namespace karvelo::wire
