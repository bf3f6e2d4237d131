// Fuzz target for the Noise XX handshake: a real handshake between an
// initiator and a responder in which one of the three messages (chosen by
// the first input byte) is replaced by the rest of the input. The side that
// reads the fuzzed bytes must fail cleanly or go on with a payload that the
// payload decoder takes or refuses; a failed side must keep failing; and if
// both sides still complete, they must agree on the keys. Keys are fixed
// (noise_setup.h) so that runs are repeatable and the seeds meaningful.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "noise_setup.h"
#include "wire/noise.h"
#include "wire/noise_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace karvelo;
  if (size == 0) return 0;
  const int fuzzed_step = data[0] % 3;
  std::span<const std::uint8_t> fuzzed(data + 1, size - 1);
  const auto payload_out = fuzz::fixed_payload();

  wire::NoiseHandshake initiator = fuzz::fixed_handshake(true);
  wire::NoiseHandshake responder = fuzz::fixed_handshake(false);
  for (int step = 0; step < 3; ++step) {
    wire::NoiseHandshake& writer = step % 2 == 0 ? initiator : responder;
    wire::NoiseHandshake& reader = step % 2 == 0 ? responder : initiator;
    auto message = writer.write_message(payload_out);
    if (!message.ok()) return 0;  // the writer already read a bad message
    std::span<const std::uint8_t> in =
        step == fuzzed_step ? fuzzed : std::span<const std::uint8_t>(*message);
    auto payload = reader.read_message(in);
    if (!payload.ok()) {
      // A lost handshake stays lost, in both directions.
      FUZZ_CHECK(!reader.is_complete());
      FUZZ_CHECK(!reader.read_message(*message).ok());
      FUZZ_CHECK(!reader.write_message(payload_out).ok());
      return 0;
    }
    FUZZ_CHECK(payload->size() <= in.size());
    auto nonce = wire::decode_noise_payload(*payload);
    if (nonce.ok()) FUZZ_CHECK(nonce->nonce.size() <= payload->size());
  }
  if (initiator.is_complete() && responder.is_complete()) {
    auto a = initiator.split();
    auto b = responder.split();
    FUZZ_CHECK(a.k1 == b.k1 && a.k2 == b.k2);
    FUZZ_CHECK(initiator.handshake_hash() == responder.handshake_hash());
  }
  return 0;
}
