// The command line of the built binary: help screens byte for byte, version
// lines, argument errors, streams and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subprocess.h"

namespace karvelo {
namespace {

// Runs the built binary and compares what it writes with literal texts held here. The constants
// carry the full help screens, and the small builders below assemble error texts, each ending in
// the same usage trailer. A table test pairs argument lists with the expected stdout, stderr and
// status. Two further tests cover a different program name and arguments that parse but fail
// later. Comparison is by exact string, so a changed space, line break or trailing newline in the
// program's output fails a row.
const std::string kTopHelp =
    "karvelo \n"
    "\n"
    "USAGE:\n"
    "    karvelo <SUBCOMMAND>\n"
    "\n"
    "FLAGS:\n"
    "    -h, --help       Prints help information\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "SUBCOMMANDS:\n"
    "    help    Prints this message or the help of the given subcommand(s)\n"
    "    recv    Accept connections and print a token\n"
    "    send    Connect via a token\n";

const std::string kRecvHelp =
    "karvelo-recv \n"
    "Accept connections and print a token\n"
    "\n"
    "USAGE:\n"
    "    karvelo recv <path>\n"
    "\n"
    "ARGS:\n"
    "    <path>    File path to read from or write to\n"
    "\n"
    "FLAGS:\n"
    "    -h, --help       Prints help information\n"
    "    -V, --version    Prints version information\n";

// The gap after <path> is one space wider than in the recv screen, because the descriptions line
// up behind the longer <token>.
const std::string kSendHelp =
    "karvelo-send \n"
    "Connect via a token\n"
    "\n"
    "USAGE:\n"
    "    karvelo send <path> <token>\n"
    "\n"
    "ARGS:\n"
    "    <path>     File path to read from or write to\n"
    "    <token>    Connection token\n"
    "\n"
    "FLAGS:\n"
    "    -h, --help       Prints help information\n"
    "    -V, --version    Prints version information\n";

// Closes every error text built here: `line` is the invocation without indentation, and the result
// ends in exactly one newline, so callers append nothing after it.
std::string usage(const std::string& line) {
  return "USAGE:\n    " + line + "\n\nFor more information try --help\n";
}

// `word` is the first argument that found no place, and `line` the usage of the level that refused
// it. For recv with "a" and "b", "a" fills <path> and "b" is reported with recv's usage.
std::string unexpected(const std::string& word, const std::string& line) {
  return "error: Found argument '" + word +
         "' which wasn't expected, or isn't valid in this context\n\n" +
         usage(line);
}

// Lists just the arguments still unfilled, in the order given: "send dir" has its path, so only
// <token> appears, while a bare "send" lists <path> and then <token>.
std::string missing(const std::vector<std::string>& names,
                    const std::string& line) {
  std::string out =
      "error: The following required arguments were not provided:\n";
  for (const auto& n : names) out += "    <" + n + ">\n";
  // The extra newline makes the blank line between the last listed name and USAGE.
  return out + "\n" + usage(line);
}

TEST(CliTest, CommandLinesGiveTheirTextStreamAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program name "karvelo"
    // Both streams are compared whole, so an empty string demands silence on that stream. Help
    // that was asked for goes to stdout with status 0; the bare start puts the same text on stderr
    // with status 1.
    std::string out, err;
    int status;
  } cases[] = {
      {"bare start", {}, "", kTopHelp, 1},
      {"-h", {"-h"}, kTopHelp, "", 0},
      {"--help", {"--help"}, kTopHelp, "", 0},
      {"help", {"help"}, kTopHelp, "", 0},
      {"help recv", {"help", "recv"}, kRecvHelp, "", 0},
      {"help send", {"help", "send"}, kSendHelp, "", 0},
      {"recv -h", {"recv", "-h"}, kRecvHelp, "", 0},
      {"send --help", {"send", "--help"}, kSendHelp, "", 0},
      {"help before a missing argument", {"send", "-h"}, kSendHelp, "", 0},
      {"-V", {"-V"}, "karvelo \n", "", 0},
      {"--version", {"--version"}, "karvelo \n", "", 0},
      {"recv -V", {"recv", "-V"}, "karvelo-recv \n", "", 0},
      {"send --version", {"send", "--version"}, "karvelo-send \n", "", 0},
      {"recv without path",
       {"recv"},
       "",
       missing({"path"}, "karvelo recv <path>"),
       1},
      {"send without arguments",
       {"send"},
       "",
       missing({"path", "token"}, "karvelo send <path> <token>"),
       1},
      {"send without token",
       {"send", "dir"},
       "",
       missing({"token"}, "karvelo send <path> <token>"),
       1},
      {"recv with a port option",
       {"recv", "--port", "8080", "dir"},
       "",
       unexpected("--port", "karvelo recv <path>"),
       1},
      {"recv with two words",
       {"recv", "a", "b"},
       "",
       unexpected("b", "karvelo recv <path>"),
       1},
      {"send with three words",
       {"send", "a", "b", "c"},
       "",
       unexpected("c", "karvelo send <path> <token>"),
       1},
      {"unknown flag at top",
       {"--frobnicate"},
       "",
       unexpected("--frobnicate", "karvelo <SUBCOMMAND>"),
       1},
      {"unknown word",
       {"xyzzy"},
       "",
       unexpected("xyzzy", "karvelo <SUBCOMMAND>"),
       1},
      {"word close to recv",
       {"rcev", "dir"},
       "",
       "error: The subcommand 'rcev' wasn't recognized\n\tDid you mean "
       "'recv'?\n\n" +
           usage("karvelo <SUBCOMMAND>"),
       1},
      {"word close to send",
       {"snd"},
       "",
       "error: The subcommand 'snd' wasn't recognized\n\tDid you mean "
       "'send'?\n\n" +
           usage("karvelo <SUBCOMMAND>"),
       1},
      {"argument not UTF-8",
       {"recv", "caf\xe9"},
       "",
       "error: Invalid UTF-8 was detected in one or more arguments\n\n" +
           usage("karvelo <SUBCOMMAND>"),
       1},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, since the expectations below are shared by all rows.
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"karvelo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = testing::run_binary(args);
    // EXPECT rather than ASSERT, so one mismatch still lets the other stream, the status and the
    // later rows be checked.
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }
}

// The first list element is the name the program sees itself started under. Usage lines and
// subcommand titles follow its last path component, while the top help's title stays "karvelo".
TEST(CliTest, UsageLinesNameTheProgramAsStarted) {
  auto help = testing::run_binary({"/some/where/kv", "help", "recv"});
  // Compares only the part before ARGS. If that word were missing, find would give npos, substr
  // would return the whole text and the comparison would fail.
  EXPECT_EQ(help.out.substr(0, help.out.find("ARGS")),
            "kv-recv \nAccept connections and print a token\n\nUSAGE:\n    kv "
            "recv <path>\n\n");
  auto top = testing::run_binary({"kv", "-h"});
  EXPECT_EQ(top.out.substr(0, top.out.find("FLAGS")),
            "karvelo \n\nUSAGE:\n    kv <SUBCOMMAND>\n\n");
  auto version = testing::run_binary({"kv", "send", "-V"});
  EXPECT_EQ(version.out, "kv-send \n");
}

TEST(CliTest, SwappedSendArgumentsReachTheFlow) {
  // The parser takes any text; the flow then fails on the token.
  auto o = testing::run_binary({"karvelo", "send", "tokentext", "dir"});
  EXPECT_EQ(o.out, "");
  // The folder line comes first, showing that "tokentext" was taken as the path and "dir" as the
  // token. Parser errors also end with status 1, so this text is what tells the two kinds of
  // failure apart.
  EXPECT_EQ(o.err,
            "send folder tokentext\nInvalid token: it ends before its "
            "addresses, secret and port are complete (was it cut short?)\n");
  EXPECT_EQ(o.status, 1);
}

}  // namespace
}  // namespace karvelo
