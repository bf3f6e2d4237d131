// Text helper of the command line: the Jaro-Winkler similarity that picks a
// subcommand to suggest for a typo.
#pragma once

#include <string_view>

namespace karvelo::cli {

// Jaro-Winkler similarity of two UTF-8 texts, compared by code point: 1 for
// equal texts, 0 for texts with nothing in common.
double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace karvelo::cli
