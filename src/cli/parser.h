// The command-line grammar of karvelo: two subcommands with required
// positionals, automatic help and version on each, and the `help`
// subcommand. Parsing is a pure function of the argument list: it yields the
// command to run, or the text to print with its stream and exit status; the
// caller does the printing. After "--" every word is a value, even one that
// starts with a hyphen; a lone "-" is always a value.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.h"

namespace karvelo::cli {

// Parsing stopped before any flow: print `text` to standard output (when
// `to_stdout`) or standard error and exit with `status`.
struct Exit {
  int status = 0;
  bool to_stdout = false;
  std::string text;
  bool operator==(const Exit&) const = default;
};

using ParseOutcome = std::variant<Command, Exit>;

// The name for usage lines: the last path component of the first process
// argument, or "karvelo" when there is none.
std::string program_name(std::string_view argv0);

// Parses the process arguments `args` (`args[0]` being the name under which
// the program was started).
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace karvelo::cli
