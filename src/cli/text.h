// Text helpers of the command line: UTF-8 validation of process arguments and
// the Jaro-Winkler similarity that picks a subcommand to suggest for a typo.
#pragma once

#include <string_view>

namespace karvelo::cli {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// Jaro-Winkler similarity of two UTF-8 texts, compared by code point: 1 for
// equal texts, 0 for texts with nothing in common.
double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace karvelo::cli
