/*
 * Runs tables of byte strings through display_path and is_utf8, naming the case in a failure
 * through SCOPED_TRACE. Both functions share the same lead-byte rules, so overlong, surrogate and
 * truncated inputs appear in both tables.
 */
#include "base/display.h"

#include <gtest/gtest.h>

#include <string>

namespace karvelo {
namespace {

TEST(DisplayPathTest, ShowsTextAndEscapesControls) {
  struct Case {
    const char* name;
    std::string raw;
    std::string shown;
  };
  // Literals are split after a hex escape where the next character is a hex digit, which the
  // escape would otherwise absorb. For the surrogate, ED does not accept A0 as its second byte, so
  // ED, A0 and 80 each become a replacement; E2 82 is a valid start and becomes just one.
  const Case cases[] = {
      {"plain ascii", "docs/a.txt", "docs/a.txt"},
      {"valid multibyte kept", "caf\xC3\xA9/\xE2\x82\xAC",
       "caf\xC3\xA9/\xE2\x82\xAC"},
      {"escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"newline and nul", std::string("x\ny\0z", 5), "x\\x0ay\\x00z"},
      {"delete", "a\x7f", "a\\x7f"},
      {"c1 control as code point",
       "a\xC2\x9B"
       "b",
       "a\\x9bb"},
      {"first non-c1 after range", "\xC2\xA0", "\xC2\xA0"},
      {"lone continuation",
       "a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence is one replacement", "\xE2\x82", "\xEF\xBF\xBD"},
      {"truncated then ascii", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"overlong lead", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"beyond unicode", "\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_path(c.raw), c.shown);
  }
}

// F4 allows a second byte only up to 8F, so F4 90 is refused as above U+10FFFF.
TEST(DisplayPathTest, Utf8Validation) {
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

}  // namespace
}  // namespace karvelo
