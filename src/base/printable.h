// Turns file names and paths, which are arbitrary bytes and may come from a
// hostile peer, into text that is safe to put into a console line or an error
// message: invalid UTF-8 shows as U+FFFD and control characters are escaped,
// so that no name can drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace karvelo {

// `bytes` as UTF-8 text: each invalid sequence becomes U+FFFD, and the
// control characters (below 0x20, 0x7f, and U+0080 to U+009F) become `\xNN`.
std::string printable_path(std::string_view bytes);

}  // namespace karvelo
