// Lossy, escaped rendering of path bytes for messages.
#include "base/printable.h"

#include <cstdint>
#include <cstdio>

namespace karvelo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The bytes at `s[i]` as one UTF-8 sequence: its length and whether it is
// valid. An invalid sequence is the longest start of a valid one (at least one
// byte), which one U+FFFD then stands for. Overlong forms, surrogates and
// values above U+10FFFF are invalid.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence next_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> std::uint8_t {
    return i + k < s.size() ? static_cast<std::uint8_t>(s[i + k]) : 0;
  };
  std::uint8_t b0 = at(0);
  if (b0 < 0x80) return {1, true};
  std::size_t want = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    want = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    want = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    want = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  if (i + 1 >= s.size() || at(1) < lo || at(1) > hi) return {1, false};
  std::size_t n = 2;
  while (n < want && i + n < s.size() && is_continuation(at(n))) ++n;
  return {n, n == want};
}

void append_escape(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", value);
  out += buf;
}

}  // namespace

std::string printable_path(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto [n, valid] = next_sequence(bytes, i);
    if (!valid) {
      out += kReplacement;
      i += n;
      continue;
    }
    std::uint8_t b0 = static_cast<std::uint8_t>(bytes[i]);
    if (n == 1 && (b0 < 0x20 || b0 == 0x7F)) {
      append_escape(out, b0);
    } else if (n == 2 && b0 == 0xC2 &&
               static_cast<std::uint8_t>(bytes[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls.
      append_escape(out, static_cast<std::uint8_t>(bytes[i + 1]));
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace karvelo
