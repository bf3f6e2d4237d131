// Help screens laid out in aligned sections, and the parser's error texts.
#include "cli/help.h"

#include <algorithm>
#include <utility>

namespace karvelo::cli {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// One section: its title, then each entry indented by four blanks with the
// help texts in one column four blanks after the longest entry.
std::string section(std::string_view title, const Rows& rows) {
  // The longest entry of this section alone sets the column, so FLAGS and SUBCOMMANDS on one
  // screen may align differently.
  std::size_t width = 0;
  for (const auto& [entry, text] : rows) width = std::max(width, entry.size());
  std::string out(title);
  out += ":\n";
  for (const auto& [entry, text] : rows) {
    // The width is the maximum over these same rows, so the subtraction cannot wrap below zero. In
    // FLAGS the longest entry has 13 characters, so the 10 of "-h, --help" are followed by 3 + 4 =
    // 7 blanks.
    out += "    " + entry + std::string(width - entry.size() + 4, ' ') + text +
           "\n";
  }
  return out;
}

// Built on the first call and shared by both kinds of screen.
const Rows& flag_rows() {
  static const Rows rows = {{"-h, --help", "Prints help information"},
                            {"-V, --version", "Prints version information"}};
  return rows;
}

// A non-empty `sub` other than "recv" gets the two-argument form, so a further subcommand needs
// its own case here as well as in sub_screen. With "kv" and "send" the result is "kv send <path>
// <token>".
std::string usage_line(std::string_view bin, std::string_view sub) {
  std::string line(bin);
  if (sub.empty()) return line + " <SUBCOMMAND>";
  line += " ";
  line += sub;
  return line + (sub == "recv" ? " <path>" : " <path> <token>");
}

std::string top_screen(std::string_view bin) {
  return "karvelo \n\nUSAGE:\n    " + usage_line(bin, "") + "\n\n" +
         section("FLAGS", flag_rows()) + "\n" +
         section("SUBCOMMANDS",
                 {{"help",
                   "Prints this message or the help of the given "
                   "subcommand(s)"},
                  {"recv", "Accept connections and print a token"},
                  {"send", "Connect via a token"}});
}

std::string sub_screen(std::string_view bin, std::string_view sub) {
  bool recv = sub == "recv";
  Rows args = {{"<path>", "File path to read from or write to"}};
  if (!recv) args.push_back({"<token>", "Connection token"});
  std::string about =
      recv ? "Accept connections and print a token" : "Connect via a token";
  // The title joins the two names with a hyphen, as version_line does, while the usage line
  // separates them with a blank, the way the command is typed: "kv-recv" above "kv recv <path>".
  return std::string(bin) + "-" + std::string(sub) + " \n" + about +
         "\n\nUSAGE:\n    " + usage_line(bin, sub) + "\n\n" +
         section("ARGS", args) + "\n" + section("FLAGS", flag_rows());
}

}  // namespace

std::string help_screen(std::string_view bin, std::string_view sub) {
  return sub.empty() ? top_screen(bin) : sub_screen(bin, sub);
}

std::string version_line(std::string_view bin, std::string_view sub) {
  if (sub.empty()) return "karvelo \n";
  return std::string(bin) + "-" + std::string(sub) + " \n";
}

std::string usage_block(std::string_view bin, std::string_view sub) {
  return "USAGE:\n    " + usage_line(bin, sub) +
         "\n\nFor more information try --help\n";
}

std::string unexpected_argument(std::string_view bin, std::string_view sub,
                                std::string_view word) {
  return "error: Found argument '" + std::string(word) +
         "' which wasn't expected, or isn't valid in this context\n\n" +
         usage_block(bin, sub);
}

// The names come without brackets and are listed in the order given. For `send d` the parser
// passes only "token", which becomes one indented "<token>" line, while the usage below still
// shows both positionals.
std::string missing_arguments(std::string_view bin, std::string_view sub,
                              const std::vector<std::string>& names) {
  std::string out =
      "error: The following required arguments were not provided:\n";
  for (const auto& name : names) out += "    <" + name + ">\n";
  return out + "\n" + usage_block(bin, sub);
}

std::string unrecognized_subcommand(std::string_view bin, std::string_view word,
                                    std::string_view suggestion) {
  std::string out =
      "error: The subcommand '" + std::string(word) + "' wasn't recognized\n";
  if (!suggestion.empty()) {
    out += "\tDid you mean '" + std::string(suggestion) + "'?\n";
  }
  // The usage is the top-level one because the word named no subcommand whose own usage could be
  // shown.
  return out + "\n" + usage_block(bin, "");
}

std::string invalid_utf8(std::string_view bin) {
  return "error: Invalid UTF-8 was detected in one or more arguments\n\n" +
         usage_block(bin, "");
}

}  // namespace karvelo::cli
