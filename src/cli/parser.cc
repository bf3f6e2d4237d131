// A small hand-written parser for the two-subcommand grammar. Words are read
// left to right and the first decisive one wins, as users of such tools
// expect: `recv -h x y` prints help, `recv x y -h` reports `y`.
#include "cli/parser.h"

#include "base/display.h"
#include "cli/help.h"
#include "cli/similarity.h"

namespace karvelo::cli {
namespace {

constexpr double kSuggestionThreshold = 0.8;

bool is_help_flag(std::string_view w) { return w == "-h" || w == "--help"; }
bool is_version_flag(std::string_view w) {
  return w == "-V" || w == "--version";
}
// A lone "-" is a value (conventionally standard input), not a flag.
bool is_flag(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

Exit print_out(std::string text) { return Exit{0, true, std::move(text)}; }
Exit fail(std::string text) { return Exit{1, false, std::move(text)}; }

// The positional names of a subcommand, in command-line order.
std::vector<std::string> positionals_of(std::string_view sub) {
  if (sub == "recv") return {"path"};
  return {"path", "token"};
}

Command build_command(std::string_view sub, std::vector<std::string> values) {
  if (sub == "recv") return Recv{std::move(values[0])};
  return Send{std::move(values[0]), std::move(values[1])};
}

ParseOutcome parse_subcommand(const std::string& bin, std::string_view sub,
                              const std::vector<std::string>& args,
                              std::size_t pos) {
  const auto names = positionals_of(sub);
  std::vector<std::string> values;
  bool only_values = false;
  for (; pos < args.size(); ++pos) {
    const std::string& w = args[pos];
    if (!only_values && w == "--") {
      only_values = true;
    } else if (!only_values && is_help_flag(w)) {
      return print_out(help_screen(bin, sub));
    } else if (!only_values && is_version_flag(w)) {
      return print_out(version_line(bin, sub));
    } else if ((!only_values && is_flag(w)) || values.size() == names.size()) {
      return fail(unexpected_argument(bin, sub, w));
    } else {
      values.push_back(w);
    }
  }
  if (values.size() < names.size()) {
    return fail(missing_arguments(
        bin, sub,
        std::vector<std::string>(names.begin() + values.size(), names.end())));
  }
  return build_command(sub, std::move(values));
}

ParseOutcome parse_help_subcommand(const std::string& bin,
                                   const std::vector<std::string>& args,
                                   std::size_t pos) {
  if (pos >= args.size()) return print_out(help_screen(bin, ""));
  const std::string& w = args[pos];
  if (w == "recv" || w == "send") return print_out(help_screen(bin, w));
  return fail(unrecognized_subcommand(bin, w, ""));
}

// The subcommand most similar to `word`, or "" when none is similar enough.
std::string suggestion_for(std::string_view word) {
  std::string best;
  double best_score = kSuggestionThreshold;
  for (std::string_view name : {"help", "recv", "send"}) {
    double score = jaro_winkler(word, name);
    if (score > best_score) {
      best_score = score;
      best = name;
    }
  }
  return best;
}

// Reads the word after the program name: a flag, `help`, a subcommand, or
// an unknown word (with a suggestion when it is close to a subcommand).
ParseOutcome parse_top_level(const std::string& bin,
                             const std::vector<std::string>& args) {
  if (args.size() < 2) return fail(help_screen(bin, ""));
  const std::string& w = args[1];
  if (is_help_flag(w)) return print_out(help_screen(bin, ""));
  if (is_version_flag(w)) return print_out(version_line(bin, ""));
  if (w == "help") return parse_help_subcommand(bin, args, 2);
  if (w == "recv" || w == "send") return parse_subcommand(bin, w, args, 2);
  if (!is_flag(w)) {
    std::string suggestion = suggestion_for(w);
    if (!suggestion.empty()) {
      return fail(unrecognized_subcommand(bin, w, suggestion));
    }
  }
  return fail(unexpected_argument(bin, "", w));
}

}  // namespace

std::string program_name(std::string_view argv0) {
  auto slash = argv0.rfind('/');
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  if (argv0.empty()) return "karvelo";
  return std::string(argv0);
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  std::string bin = program_name(args.empty() ? "" : args[0]);
  if (!is_utf8(bin)) bin = "karvelo";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!is_utf8(args[i])) return fail(invalid_utf8(bin));
  }
  return parse_top_level(bin, args);
}

}  // namespace karvelo::cli
