// UTF-8 decoding and the Jaro-Winkler similarity.
#include "cli/similarity.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace karvelo::cli {
namespace {

// Decodes the code point at the front of `s` and removes it; nothing when the
// bytes there are not well-formed UTF-8.
std::optional<char32_t> next_code_point(std::string_view& s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte before any size check, so the caller must not pass an empty view; the
  // loop in code_points ensures that.
  unsigned char b0 = byte(0);
  // Zero marks bytes that cannot start a sequence: continuation bytes, 0xC0 and 0xC1 (overlong by
  // nature), and 0xF5 upwards.
  std::size_t len = b0 < 0x80                 ? 1
                    : b0 >= 0xC2 && b0 < 0xE0 ? 2
                    : b0 >= 0xE0 && b0 < 0xF0 ? 3
                    : b0 >= 0xF0 && b0 < 0xF5 ? 4
                                              : 0;
  if (len == 0 || s.size() < len) return std::nullopt;
  // The shift keeps just the payload bits of the lead byte, 0x1F for two bytes. So C3 A9 gives 3,
  // then 3 << 6 | 0x29 = 0xE9.
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Indexed by sequence length; a smaller value means an overlong form, such as E0 80 80.
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF) return std::nullopt;
  if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
  s.remove_prefix(len);
  return cp;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto cp = next_code_point(s);
    if (!cp) {  // not expected for validated text; compare the byte as is
      cp = static_cast<unsigned char>(s.front());
      s.remove_prefix(1);
    }
    out.push_back(*cp);
  }
  return out;
}

double jaro(const std::u32string& a, const std::u32string& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both ends are clamped because the indexes are unsigned; b is not empty here, so b.size() - 1
    // cannot wrap.
    std::size_t lo = i > range ? i - range : 0;
    std::size_t hi = std::min(b.size() - 1, i + range);
    for (std::size_t j = lo; j <= hi; ++j) {
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t mismatched = 0;
  // Pairs the matched characters of both texts in order. Both sides have equally many hits, so j
  // stays in range. MARTHA and MARHTA differ in two pairs, which count as one transposition: (1 +
  // 1 + 5/6) / 3 = 0.9444.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j++]) ++mismatched;
  }
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) +
          m / static_cast<double>(b.size()) +
          (m - static_cast<double>(mismatched) / 2.0) / m) /
         3.0;
}

}  // namespace

double jaro_winkler(std::string_view a_text, std::string_view b_text) {
  std::u32string a = code_points(a_text), b = code_points(b_text);
  double sim = jaro(a, b);
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() &&
         a[prefix] == b[prefix]) {
    ++prefix;
  }
  // Each shared leading character, up to four, closes a tenth of the gap to 1: 0.9444 + 0.3 *
  // 0.0556 = 0.9611.
  return std::min(1.0, sim + 0.1 * static_cast<double>(prefix) * (1.0 - sim));
}

}  // namespace karvelo::cli
