// The fixed texts of the command line: help screens, version lines, usage
// blocks and the parser's error messages. `bin` is the name under which the
// program was started (the last component of the first process argument);
// the top-level screen's title always says "karvelo".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace karvelo::cli {

// A subcommand's screen, or the top level when `sub` is empty.
std::string help_screen(std::string_view bin, std::string_view sub);

// "karvelo \n" for the top level, "<bin>-<sub> \n" for a subcommand.
std::string version_line(std::string_view bin, std::string_view sub);

// The four lines that close every argument error: the usage of the command
// (top level when `sub` is empty) and the hint to ask for help.
std::string usage_block(std::string_view bin, std::string_view sub);

// The error for a word or flag the grammar does not allow.
std::string unexpected_argument(std::string_view bin, std::string_view sub,
                                std::string_view word);

// The error for required positionals that were not given.
std::string missing_arguments(std::string_view bin, std::string_view sub,
                              const std::vector<std::string>& names);

// The error for an unknown subcommand, naming `suggestion` when not empty.
std::string unrecognized_subcommand(std::string_view bin, std::string_view word,
                                    std::string_view suggestion);

// The error for an argument that is not valid UTF-8.
std::string invalid_utf8(std::string_view bin);

}  // namespace karvelo::cli
