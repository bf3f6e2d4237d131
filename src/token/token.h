// The connection token: what a sender needs to reach a receiver and open the
// shared channel (the receiver's addresses, its port and the 32-byte channel
// secret), its fixed little-endian byte layout and its base-32 text form.
// Building the token from live state is left to the receiving flow.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace karvelo::token {

// Address kinds of the byte layout.
inline constexpr std::uint32_t kKindIpv4 = 0;
inline constexpr std::uint32_t kKindIpv6 = 1;
// Room reserved for addresses before any is read, whatever count the text
// claims; the list grows only as addresses are actually read.
inline constexpr std::size_t kMaxReservedAddrs = 4096;

struct Token {
  std::vector<asio::ip::address> addrs;
  Secret<32> secret;
  std::uint16_t port = 0;

  // The text form: the byte layout in lower-case Crockford base 32.
  std::string encode() const;
  // Reads a token text; fails with kind invalid data and "Invalid token" when
  // a character is not accepted or the bytes do not hold a whole token.
  static Result<Token> decode(std::string_view text);

  bool operator==(const Token& other) const = default;
};

// The byte layout of `token` (exposed for tests and the encoder).
std::vector<std::uint8_t> token_bytes(const Token& token);

}  // namespace karvelo::token

namespace karvelo {
using token::Token;
}  // namespace karvelo
