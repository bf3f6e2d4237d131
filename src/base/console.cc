// Whole-line writes to the standard streams with write(2), and the status
// line whose presence every whole line checks first.
#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace karvelo {
namespace {

// Back to the start of the line, then erase to its end.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Whether a status line is on screen. Writers of different threads (a
// session's error line, the front end's final line) take the lock so that
// the erase and the line go out together.
struct StatusState {
  std::mutex mutex;
  bool shown = false;
};

StatusState& status_state() {
  static StatusState state;
  return state;
}

}  // namespace

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void console_line(std::string_view text) {
  StatusState& state = status_state();
  std::lock_guard lock(state.mutex);
  std::string line;
  line.reserve(kEraseLine.size() + text.size() + 1);
  if (state.shown) line.append(kEraseLine);
  state.shown = false;
  line.append(text);
  line.push_back('\n');
  write_text(STDERR_FILENO, line);
}

void console_status(std::string_view text) {
  StatusState& state = status_state();
  std::lock_guard lock(state.mutex);
  std::string line;
  line.reserve(kEraseLine.size() + text.size());
  line.push_back('\r');
  line.append(text);
  line.append(kEraseLine.substr(1));
  state.shown = true;
  write_text(STDERR_FILENO, line);
}

void console_clear_status() {
  StatusState& state = status_state();
  std::lock_guard lock(state.mutex);
  if (!state.shown) return;
  state.shown = false;
  write_text(STDERR_FILENO, kEraseLine);
}

}  // namespace karvelo
