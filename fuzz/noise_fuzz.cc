// Fuzz target for the Noise XX handshake: a real handshake between an
// initiator and a responder in which one of the three messages (chosen by
// the first input byte) is replaced by the rest of the input. The side that
// reads the fuzzed bytes must fail cleanly or go on; a failed side must keep
// failing; and if both sides still complete, they must agree on the keys.
// Keys are fixed so that runs are repeatable and seeds stay meaningful.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "wire/noise.h"

namespace {

using karvelo::wire::NoiseHandshake;

std::array<std::uint8_t, 32> fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

NoiseHandshake make(bool is_initiator) {
  auto s = fixed_key(is_initiator ? 1 : 101);
  auto e = fixed_key(is_initiator ? 51 : 151);
  auto handshake = NoiseHandshake::create_for_test(is_initiator, s, e, {});
  FUZZ_CHECK(handshake.ok());
  return std::move(*handshake);
}

const std::array<std::uint8_t, 26> kPayload = {
    0x0a, 0x18, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
    12,   13,   14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const int fuzzed_step = data[0] % 3;
  std::span<const std::uint8_t> fuzzed(data + 1, size - 1);

  NoiseHandshake initiator = make(true);
  NoiseHandshake responder = make(false);
  for (int step = 0; step < 3; ++step) {
    NoiseHandshake& writer = step % 2 == 0 ? initiator : responder;
    NoiseHandshake& reader = step % 2 == 0 ? responder : initiator;
    auto message = writer.write_message(kPayload);
    if (!message.ok()) return 0;  // the writer already read a bad message
    std::span<const std::uint8_t> in =
        step == fuzzed_step ? fuzzed : std::span<const std::uint8_t>(*message);
    auto payload = reader.read_message(in);
    if (!payload.ok()) {
      // A lost handshake stays lost, in both directions.
      FUZZ_CHECK(!reader.is_complete());
      FUZZ_CHECK(!reader.read_message(*message).ok());
      FUZZ_CHECK(!reader.write_message(kPayload).ok());
      return 0;
    }
    FUZZ_CHECK(payload->size() <= in.size());
  }
  if (initiator.is_complete() && responder.is_complete()) {
    auto a = initiator.split();
    auto b = responder.split();
    FUZZ_CHECK(a.k1 == b.k1 && a.k2 == b.k2);
    FUZZ_CHECK(initiator.handshake_hash() == responder.handshake_hash());
  }
  return 0;
}
