// Whole-line writes to the standard streams with write(2).
#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace karvelo {

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void console_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_text(STDERR_FILENO, line);
}

}  // namespace karvelo
