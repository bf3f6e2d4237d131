// Console output of the program: whole lines on standard error for the flows'
// progress and final errors, whole texts on any descriptor for help and
// version screens, and the one redrawable status line a terminal may show.
// Each call issues a single write(2) for the whole text (looping only when
// the kernel takes less), so lines of different writers never interleave
// mid-line. A status line on screen is always erased before a whole line is
// written, so that the terminal keeps only the whole lines. Log records go
// through base/log.h instead.
#pragma once

#include <string_view>

namespace karvelo {

// Writes `text` followed by one line feed to standard error in one write,
// erasing a status line on screen first. Failures (a closed stream) are
// ignored: there is nowhere left to report.
void console_line(std::string_view text);

// Writes all of `text` to descriptor `fd`; retries on interruption and
// partial writes, gives up silently on any other failure.
void write_text(int fd, std::string_view text);

// Replaces the status line on standard error with `text` (carriage return,
// text, erase to the end of the line). Only for a terminal: the caller
// decides that `text` fits on one line of it and holds no line feed.
void console_status(std::string_view text);

// Erases the status line from standard error, if one is on screen.
void console_clear_status();

}  // namespace karvelo
