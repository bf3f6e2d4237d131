/*
 * Runs the parser on accepted command lines and compares the resulting Command with the expected
 * one, then checks how the program name is cut from a path. The parser does no input or output, so
 * plain argument lists are enough.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

namespace karvelo::cli {
namespace {

TEST(ParserTest, ValuesAreTakenExactlyAsTyped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Command expected;
  } cases[] = {
      {"recv path", {"karvelo", "recv", " dir/ "}, Recv{" dir/ "}},
      {"send path then token",
       {"karvelo", "send", "d", "TOK"},
       Send{"d", "TOK"}},
      {"lone hyphen is a value", {"karvelo", "send", "-", "t"}, Send{"-", "t"}},
      {"double hyphen ends the flags",
       {"karvelo", "recv", "--", "-x"},
       Recv{"-x"}},
      {"unicode path", {"karvelo", "recv", "caf\xc3\xa9"}, Recv{"caf\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = parse_command_line(c.args);
    // Stops the test here on failure, since std::get on an outcome holding an Exit would throw.
    ASSERT_TRUE(std::holds_alternative<Command>(outcome));
    EXPECT_EQ(std::get<Command>(outcome), c.expected);
  }
}

TEST(ParserTest, ProgramNameIsTheLastPathComponent) {
  EXPECT_EQ(program_name("/usr/local/bin/karvelo"), "karvelo");
  EXPECT_EQ(program_name("kv"), "kv");
  EXPECT_EQ(program_name(""), "karvelo");
}

}  // namespace
}  // namespace karvelo::cli
