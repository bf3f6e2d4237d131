// Fuzz target for the channel message decoder: any frame body must decode
// to a message or an error, never crash; a decoded message must encode to
// bytes of the announced size that decode to the same message and encode
// again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "wire/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace karvelo::wire;
  auto decoded = decode_channel_message(std::span(data, size));
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().message().empty());
    return 0;
  }
  const std::vector<std::uint8_t> encoded = encode_channel_message(*decoded);
  FUZZ_CHECK(encoded.size() == encoded_size(*decoded));

  std::vector<std::uint8_t> into(encoded.size());
  FUZZ_CHECK(encode_channel_message_into(*decoded, into.data()) ==
             encoded.size());
  FUZZ_CHECK(into == encoded);

  auto again = decode_channel_message(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *decoded);
  FUZZ_CHECK(encode_channel_message(*again) == encoded);
  return 0;
}
