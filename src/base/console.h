// Console output of the program: whole lines on standard error for the flows'
// progress and final errors, and whole texts on any descriptor for help and
// version screens. Each call issues a single write(2) for the whole text
// (looping only when the kernel takes less), so lines of different writers
// never interleave mid-line. Log records go through base/log.h instead.
#pragma once

#include <string_view>

namespace karvelo {

// Writes `text` followed by one line feed to standard error in one write.
// Failures (a closed stream) are ignored: there is nowhere left to report.
void console_line(std::string_view text);

// Writes all of `text` to descriptor `fd`; retries on interruption and
// partial writes, gives up silently on any other failure.
void write_text(int fd, std::string_view text);

}  // namespace karvelo
