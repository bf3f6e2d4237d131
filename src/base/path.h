// Paths built from a folder and a name below it, the one way the code joins
// them. Nothing here resolves or checks a path: that is the business of
// whoever opens it.
#pragma once

#include <string>
#include <string_view>

namespace karvelo {

// `base` and `name` with one '/' between them; `name` alone when `base` is
// empty.
inline std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace karvelo
