// Fuzz target for the "karvelo-verify" message decoder: any payload must
// decode to a message, nothing (a type it does not know) or an error, never
// crash, and nothing longer than the largest message is taken; a decoded
// message must encode to bytes that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "session/verify_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace karvelo::session;
  std::span<const std::uint8_t> input(data, size);
  auto decoded = decode_verify_message(input);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(size <= kMaxVerifyMessage);
  if (!*decoded) return 0;
  const std::vector<std::uint8_t> encoded = encode_verify_message(**decoded);
  auto again = decode_verify_message(encoded);
  FUZZ_CHECK(again.ok() && *again);
  FUZZ_CHECK(**again == **decoded);
  return 0;
}
