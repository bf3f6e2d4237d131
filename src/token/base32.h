// Crockford's base-32 text form of byte strings, as the connection token uses
// it: RFC 4648 bit order, no padding, lower case on output; on input any case,
// "I"/"L" read as 1 and "O" as 0, and trailing bits that do not fill a byte
// dropped. Knows nothing of what the bytes mean.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvelo::token {

// Encodes `bytes` as ceil(8n/5) lower-case characters of the alphabet.
std::string base32_encode(std::span<const std::uint8_t> bytes);

// Decodes `text` into floor(5L/8) bytes; nothing when a character is not
// ASCII or not in the accepted set (digits, alphabet letters, I, L, O).
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// Where `base32_decode` stops: the index of the first character it refuses,
// or nothing when it takes them all.
std::optional<std::size_t> first_refused(std::string_view text);

}  // namespace karvelo::token
