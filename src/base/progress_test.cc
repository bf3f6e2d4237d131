/*
 * Checks the progress line's text against fixed values: first the single formatters, then the
 * status and summary lines built from them, then the terminal style chosen from plain arguments.
 * No ProgressDisplay is created, so no timer or walk thread takes part. The last test compares the
 * raw bytes that the console functions put on standard error, collected through a pipe by
 * captured_stderr.
 */
#include "base/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/console.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProgressFormatTest, Sizes) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    const char* shown;
  };
  // The unit is chosen after rounding to tenths: 1048575 bytes are 1023.999 KiB, ten times that
  // rounds to 10240, so the value moves on to 1.0 MiB.
  const Case cases[] = {
      {"zero", 0, "0 B"},
      {"below a kibibyte stays exact", 1023, "1023 B"},
      {"one kibibyte", 1024, "1.0 KiB"},
      {"tenths", 1536, "1.5 KiB"},
      {"rounds to tenths", 1024 * 10 + 50, "10.0 KiB"},
      {"just below a mebibyte rounds up into it", 1024 * 1024 - 1, "1.0 MiB"},
      {"mebibytes", 5 * 1024 * 1024 + 300 * 1024, "5.3 MiB"},
      {"gibibytes", 3ull << 30, "3.0 GiB"},
      {"largest value stays in exbibytes", UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_size(c.bytes), c.shown);
  }
}

TEST(ProgressFormatTest, RatesDurationsPercentagesAndTimeLeft) {
  EXPECT_EQ(format_rate(0), "0 B/s");
  EXPECT_EQ(format_rate(-5), "0 B/s");
  EXPECT_EQ(format_rate(2.5 * 1024 * 1024), "2.5 MiB/s");

  struct Duration {
    const char* name;
    std::chrono::steady_clock::duration d;
    const char* shown;
  };
  const Duration durations[] = {
      {"zero", seconds(0), "0:00"},
      {"fractions are cut", milliseconds(59999), "0:59"},
      {"minutes", seconds(65), "1:05"},
      {"just below an hour", seconds(3599), "59:59"},
      {"hours", hours(1) + seconds(62), "1:01:02"},
      {"negative is zero", seconds(-3), "0:00"},
  };
  for (const auto& c : durations) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_duration(c.d), c.shown);
  }

  struct Percent {
    const char* name;
    std::uint64_t done, total;
    const char* shown;
  };
  // Percentages are cut, not rounded, so 99.9 shows as 99% and 100% appears only once done reaches
  // the total. An empty total is answered before the division.
  const Percent percents[] = {
      {"nothing yet", 0, 1000, "0%"},
      {"rounded down", 999, 1000, "99%"},
      {"complete", 1000, 1000, "100%"},
      {"more than the walk found", 1500, 1000, "100%"},
      {"empty total", 0, 0, "100%"},
      {"huge values do not overflow", UINT64_MAX / 2, UINT64_MAX, "49%"},
  };
  for (const auto& c : percents) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_percent(c.done, c.total), c.shown);
  }

  struct Eta {
    const char* name;
    std::uint64_t done, total;
    double rate;
    std::optional<std::string> shown;
  };
  // Completion is tested before the rate, so a finished transfer gives 0:00 even at rate 0. The
  // steady case has 60000 bytes left at 1000 per second, which is 60 seconds; the slow one exceeds
  // the cap of 3.2e9 seconds and gives nothing.
  const Eta etas[] = {
      {"no rate yet", 0, 1000, 0, std::nullopt},
      {"steady rate", 1000, 61000, 1000, "1:00"},
      {"done", 1000, 1000, 0, "0:00"},
      {"past the total", 2000, 1000, 10, "0:00"},
      {"absurdly slow", 0, UINT64_MAX, 1e-3, std::nullopt},
  };
  for (const auto& c : etas) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_eta(c.done, c.total, c.rate), c.shown);
  }
}

TEST(ProgressFormatTest, StatusAndSummaryLines) {
  ProgressView receiving;
  receiving.bytes = 3 * 1024 * 1024;
  receiving.entries = 1;
  receiving.rate = 1024 * 1024;
  receiving.elapsed = seconds(3);
  EXPECT_EQ(status_text(receiving), "3.0 MiB, 1 entry, 1.0 MiB/s, 0:03");

  // With a total, 3 of 12 MiB is 25%, and the other 9 MiB at 1 MiB/s leave 9 seconds.
  ProgressView sending = receiving;
  sending.entries = 4;
  sending.total = ProgressTotal{12 * 1024 * 1024, 10};
  EXPECT_EQ(status_text(sending),
            "3.0 MiB (25%), 4/10 entries, 1.0 MiB/s, 0:03, 0:09 left");
  sending.rate = 0;
  EXPECT_EQ(status_text(sending), "3.0 MiB (25%), 4/10 entries, 0 B/s, 0:03");

  // The rate is still 0 here, yet the summary shows 1.0 MiB/s: it divides 3 MiB by the 3 seconds
  // elapsed and ignores the recent rate.
  EXPECT_EQ(summary_text("sent", sending),
            "sent 3.0 MiB in 4 entries in 0:03 (1.0 MiB/s)");
  // Elapsed time is zero, which the summary raises to a millisecond before dividing.
  ProgressView instant;
  instant.entries = 1;
  EXPECT_EQ(summary_text("received", instant),
            "received 0 B in 1 entry in 0:00 (0 B/s)");
}

TEST(ProgressTerminalTest, ShownOnlyOnATerminalThatCanRedraw) {
  struct Case {
    const char* name;
    bool is_terminal;
    const char* term;
    const char* no_color;
    bool show, colour;
  };
  const Case cases[] = {
      {"terminal", true, "xterm", nullptr, true, true},
      {"not a terminal", false, "xterm", nullptr, false, false},
      {"dumb terminal", true, "dumb", nullptr, false, false},
      {"TERM unset", true, nullptr, nullptr, false, false},
      {"TERM empty", true, "", nullptr, false, false},
      {"NO_COLOR set", true, "xterm", "1", true, false},
      {"NO_COLOR empty counts as unset", true, "xterm", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto style = terminal_style(c.is_terminal, c.term, c.no_color);
    EXPECT_EQ(style.show, c.show);
    EXPECT_EQ(style.colour, c.colour);
  }
}

// Runs `write` with standard error sent into a pipe and returns what it got.
template <typename Write>
std::string captured_stderr(Write write) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Keeps the real standard error so that it can be put back. Once that is done no write end of
  // the pipe is open, which is what lets the read loop reach end of file.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Runs to its end before anything is read, so its output has to fit in the pipe's buffer or the
  // write would block.
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  ::close(fds[0]);
  return got;
}

TEST(ConsoleStatusTest, WholeLinesEraseAStatusLineOnScreenFirst) {
  // The first line expects no erase, so no status may be on screen when the test starts; the
  // closing clears leave it that way again.
  std::string got = captured_stderr([] {
    console_line("plain");   // nothing on screen: nothing to erase
    console_status("1 B");   // drawn
    console_status("2 B");   // redrawn in place
    console_line("token");   // erased in the same write, then the line
    console_line("next");    // already erased
    console_clear_status();  // nothing left to erase
    console_status("3 B");
    console_clear_status();
    console_clear_status();
  });
  // Each status starts with a carriage return and ends by erasing to the end of the line, so a
  // shorter text leaves no old tail. Nine calls give seven pieces, as two clears find nothing to
  // erase.
  EXPECT_EQ(got,
            "plain\n"
            "\r1 B\x1b[K"
            "\r2 B\x1b[K"
            "\r\x1b[Ktoken\n"
            "next\n"
            "\r3 B\x1b[K"
            "\r\x1b[K");
}

}  // namespace
}  // namespace karvelo
