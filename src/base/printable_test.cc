/*
 * Runs one table of byte strings through printable_path and compares each result exactly: text
 * that is kept, controls that are escaped and broken UTF-8 that is replaced.
 */
#include "base/printable.h"

#include <gtest/gtest.h>

namespace karvelo {
namespace {

TEST(PrintablePathTest, ReplacesInvalidUtf8AndEscapesControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Two literals are split because a hex escape swallows every hex digit after it, here the 2 or
  // the b. The surrogate gives three replacements: after ED a second byte of A0 is out of range,
  // so each byte fails alone.
  const Case cases[] = {
      {"plain", "docs/a.txt", "docs/a.txt"},
      {"multibyte kept", "caf\xc3\xa9/\xf0\x9f\x98\x80",
       "caf\xc3\xa9/\xf0\x9f\x98\x80"},
      {"escape and bell", "a\x1b[31m\x07", "a\\x1b[31m\\x07"},
      {"newline, tab, delete", "a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},
      {"C1 control",
       "x\xc2\x9b"
       "2J",
       "x\\x9b2J"},
      {"no-break space kept",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"lone continuation", "a\x80z", "a\xef\xbf\xbdz"},
      {"cut sequence is one replacement", "a\xe2\x82z", "a\xef\xbf\xbdz"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"truncated at end", "ok\xf0\x9f\x98", "ok\xef\xbf\xbd"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable_path(c.in), c.out);
  }
}

}  // namespace
}  // namespace karvelo
