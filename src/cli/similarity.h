// How alike two texts are (Jaro-Winkler), by which the command line picks a
// subcommand to suggest for a typo.
#pragma once

#include <string_view>

namespace karvelo::cli {

// Jaro-Winkler similarity of two UTF-8 texts, compared by code point: 1 for
// equal texts, 0 for texts with nothing in common.
double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace karvelo::cli
