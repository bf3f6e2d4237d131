// How a path or name that came from outside (an archive, a peer) is shown in
// a console line or an error message: invalid UTF-8 becomes U+FFFD and
// control characters become visible escapes, so that no name can drive the
// terminal. Only display text is made here; the bytes used to open files are
// never changed.
#pragma once

#include <string>
#include <string_view>

namespace karvelo {

// The bytes of `raw` as displayable UTF-8 text: each maximal invalid UTF-8
// sequence becomes U+FFFD; bytes below 0x20, 0x7f and the C1 controls
// (U+0080 to U+009F) are written as `\xNN` with two lowercase hex digits.
std::string display_path(std::string_view raw);

// Whether `raw` is entirely valid UTF-8.
bool is_utf8(std::string_view raw);

}  // namespace karvelo
