// Bit shuffling between bytes and 5-bit Crockford characters.
#include "token/base32.h"

namespace karvelo::token {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// The 5-bit value of an upper-cased ASCII character, or -1.
int value_of(char upper) {
  if (upper >= '0' && upper <= '9') return upper - '0';
  if (upper == 'I' || upper == 'L') return 1;
  if (upper == 'O') return 0;
  for (std::size_t v = 10; v < kAlphabet.size(); ++v) {
    if (kAlphabet[v] - 'a' + 'A' == upper) return static_cast<int>(v);
  }
  return -1;
}

// Upper-cases an ASCII letter; a byte outside ASCII gives -1 whatever its
// upper case would be in any character set.
int fold_ascii(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80) return -1;
  if (byte >= 'a' && byte <= 'z') return byte - 'a' + 'A';
  return byte;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int upper = fold_ascii(c);
    int v = upper < 0 ? -1 : value_of(static_cast<char>(upper));
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

std::optional<std::size_t> first_refused(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    int upper = fold_ascii(text[i]);
    if (upper < 0 || value_of(static_cast<char>(upper)) < 0) return i;
  }
  return std::nullopt;
}

}  // namespace karvelo::token
