// The status line a person on a terminal sees while a transfer runs: bytes
// moved, entries, the recent rate and the elapsed time, and, once the total
// of the folder is known, a percentage and the time left. It is shown only
// when standard error is a terminal that can redraw a line; otherwise none
// of this writes anything. Redraws come from a timer on the flow's own
// executor, never from another thread. Counting is fed by the flows (bytes
// through the counting stream wrappers, entries through the walk's and the
// extractor's observers); the whole console lines stay theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/byte_stream.h"
#include "base/error.h"

namespace karvelo {

// What the status line may use of the terminal.
struct TerminalStyle {
  bool show = false;    // a status line is drawn at all
  bool colour = false;  // it may be coloured
};

// The style for a stream that is (`is_terminal`) or is not a terminal, given
// the values of TERM and NO_COLOR (null when unset): nothing without a
// terminal or with an unset, empty or "dumb" TERM; no colour when NO_COLOR
// is set to anything non-empty.
TerminalStyle terminal_style(bool is_terminal, const char* term,
                             const char* no_color);

// The style for this process's standard error.
TerminalStyle stderr_terminal_style();

// What a whole walk of the folder found: the size of the archive it will
// make, as near as metadata tell, and the number of its entries.
struct ProgressTotal {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// One moment of a transfer, as the status line shows it.
struct ProgressView {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  std::optional<ProgressTotal> total;
  double rate = 0;  // bytes per second over the last few seconds
  std::chrono::steady_clock::duration elapsed{};
};

// "512 B", "1.5 KiB", "12.0 MiB": binary units with one decimal above 1 KiB.
std::string format_size(std::uint64_t bytes);
// A rate in bytes per second as a size per second, "3.2 MiB/s".
std::string format_rate(double bytes_per_second);
// Whole seconds as "M:SS", or "H:MM:SS" from one hour on.
std::string format_duration(std::chrono::steady_clock::duration d);
// The whole percentage of `done` in `total`, at most "100%"; an empty total
// counts as complete.
std::string format_percent(std::uint64_t done, std::uint64_t total);
// The time left at `rate` for the bytes of `total` not yet `done`, or
// nothing when the rate is zero.
std::optional<std::string> format_eta(std::uint64_t done, std::uint64_t total,
                                      double rate);

// The text of the status line for `view`.
std::string status_text(const ProgressView& view);
// The line left after a finished transfer: `verb` ("sent", "received"),
// size, entries, duration and average rate.
std::string summary_text(std::string_view verb, const ProgressView& view);

// The bytes and entries a transfer has moved so far; one owner, one thread.
class ProgressCounter {
 public:
  void add_bytes(std::uint64_t n) { bytes_ += n; }
  void add_entry() { ++entries_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t entries() const { return entries_; }

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
};

// A sink that passes writes on to `inner` and counts what it took.
class CountingSink final : public ByteSink {
 public:
  CountingSink(ByteSink& inner, ProgressCounter& counter)
      : inner_(inner), counter_(counter) {}
  asio::awaitable<Result<std::size_t>> write(
      std::span<const std::uint8_t> buffer) override;

 private:
  ByteSink& inner_;
  ProgressCounter& counter_;
};

// A source that passes reads on to `inner` and counts what it gave.
class CountingSource final : public ByteSource {
 public:
  CountingSource(ByteSource& inner, ProgressCounter& counter)
      : inner_(inner), counter_(counter) {}
  asio::awaitable<Result<std::size_t>> read(
      std::span<std::uint8_t> buffer) override;

 private:
  ByteSource& inner_;
  ProgressCounter& counter_;
};

// The live status line of one transfer. Created when the transfer starts;
// dropping it (or `stop`) erases the line. With a style that does not show,
// it only counts.
class ProgressDisplay {
 public:
  // Starts the clock and, when `style.show`, the redraws on `executor`.
  ProgressDisplay(const asio::any_io_executor& executor, TerminalStyle style);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  ProgressCounter& counter();

  // Blocking: finds the total, giving up early when the flag becomes true.
  using TotalMeasure = std::function<ProgressTotal(const std::atomic<bool>&)>;
  // Runs `measure` on a thread of its own and sets the total when it is
  // done. Nothing happens unless the line is shown; the flag is raised when
  // the display is dropped.
  void find_total(TotalMeasure measure);

  // Asks `source` before every redraw for a total learnt elsewhere (the
  // receiver learns it from the sender); the newest one it gives is kept.
  // `source` runs on the display's executor while the line is shown.
  void set_total_source(std::function<std::optional<ProgressTotal>()> source);
  // The total once known.
  std::optional<ProgressTotal> total() const;

  // Stops the redraws and erases the line.
  void stop();

  // Writes the summary line with `verb` when the line is shown.
  void print_summary(std::string_view verb);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::function<void()> cancel_walk_;  // set while a walk may still run
};

}  // namespace karvelo
