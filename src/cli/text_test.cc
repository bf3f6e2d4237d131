/*
 * Checks UTF-8 validation on well-formed and malformed byte strings, and the similarity score used
 * for suggestions. The two tests are independent and share no state.
 */
#include "cli/text.h"

#include <gtest/gtest.h>

namespace karvelo::cli {
namespace {

// Each invalid case breaks a different rule: C0 AF would decode to 0x2F, which fits in one byte,
// ED A0 80 to 0xD800, and F4 90 80 80 to 0x110000, just past the limit.
TEST(TextTest, Utf8Validation) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "recv", true},
      {"empty", "", true},
      {"two-byte", "caf\xc3\xa9", true},
      {"four-byte", "\xf0\x9f\x93\x81", true},
      {"latin-1 byte", "caf\xe9", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short", "\xe2\x82", false},
      {"stray continuation", "\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
  }
}

TEST(TextTest, JaroWinklerSimilarity) {
  EXPECT_DOUBLE_EQ(jaro_winkler("recv", "recv"), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("xyz", "recv"), 0.0);
  // Classic reference values.
  EXPECT_NEAR(jaro_winkler("MARTHA", "MARHTA"), 0.9611, 1e-4);
  EXPECT_NEAR(jaro_winkler("DIXON", "DICKSONX"), 0.8133, 1e-4);
  EXPECT_GT(jaro_winkler("rcev", "recv"), 0.8);
  // Three matches give (1 + 3/4 + 1) / 3 = 0.9167, and the shared "s" lifts that to 0.925.
  EXPECT_GT(jaro_winkler("snd", "send"), 0.8);
  EXPECT_LT(jaro_winkler("foo", "send"), 0.8);
}

}  // namespace
}  // namespace karvelo::cli
