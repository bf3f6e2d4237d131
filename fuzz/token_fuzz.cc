// Fuzz target for the connection token text: `Token::decode` of any text
// must return a token or an error, never crash; a decoded token must encode
// to a text that decodes to the same token and encodes again to the same
// text, and its byte layout must be a prefix of the bytes the text carried.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "token/base32.h"
#include "token/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using karvelo::Token;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = Token::decode(text);
  if (!decoded.ok()) return 0;

  const std::string encoded = decoded->encode();
  auto again = Token::decode(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *decoded);
  FUZZ_CHECK(again->encode() == encoded);

  auto carried = karvelo::token::base32_decode(text);
  FUZZ_CHECK(carried.has_value());
  auto layout = karvelo::token::token_bytes(*decoded);
  FUZZ_CHECK(layout.size() <= carried->size());
  FUZZ_CHECK(std::equal(layout.begin(), layout.end(), carried->begin()));
  return 0;
}
