// Lossy UTF-8 decoding with control characters escaped, for display only.
#include "base/display.h"

#include <cstdint>

namespace karvelo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_escape(std::string& out, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The range allowed for the second byte of a sequence that starts with
// `lead`, and the sequence's total length; 0 for a byte that cannot start
// one.
std::size_t sequence_length(std::uint8_t lead, std::uint8_t& lo,
                            std::uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes one valid sequence of `len` bytes starting at `p`.
std::uint32_t decode(const std::uint8_t* p, std::size_t len) {
  std::uint32_t cp = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return cp;
}

}  // namespace

std::string display_path(std::string_view raw) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  const std::size_t n = raw.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F) {
        append_escape(out, lead);
      } else {
        out += static_cast<char>(lead);
      }
      ++i;
      continue;
    }
    std::uint8_t lo, hi;
    const std::size_t len = sequence_length(lead, lo, hi);
    // Count the bytes that still fit a valid sequence.
    std::size_t good = len == 0 ? 0 : 1;
    if (good == 1 && i + 1 < n && bytes[i + 1] >= lo && bytes[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < n && is_continuation(bytes[i + good])) {
        ++good;
      }
    }
    if (len == 0 || good < len) {
      out += kReplacement;
      i += good == 0 ? 1 : good;
      continue;
    }
    const std::uint32_t cp = decode(bytes + i, len);
    if (cp >= 0x80 && cp <= 0x9F) {
      append_escape(out, cp);
    } else {
      out.append(raw.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool is_utf8(std::string_view raw) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  std::size_t i = 0;
  while (i < raw.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    std::uint8_t lo, hi;
    const std::size_t len = sequence_length(bytes[i], lo, hi);
    if (len == 0 || i + len > raw.size()) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!is_continuation(bytes[i + k])) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace karvelo
