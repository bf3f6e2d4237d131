// Formatting of the status line, the counting stream wrappers, the timer that
// redraws the line and the thread that finds the sender's total.
#include "base/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/console.h"

namespace karvelo {
namespace {

using Clock = std::chrono::steady_clock;

// How often the line is redrawn, and over how long the rate is taken.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr auto kRateWindow = std::chrono::seconds(3);

// Dim text on a terminal that may be coloured.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Columns of the terminal on standard error; 80 when it does not say.
std::size_t terminal_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 80;
}

// Nearest whole number of a non-negative figure, saturating; by hand rather
// than with <cmath>, whose rounding lives in libm, which the binary to
// carry does not link.
std::uint64_t rounded(long double x) {
  if (!(x > 0)) return 0;
  if (x >= 1.8e19L) return UINT64_MAX;
  return static_cast<std::uint64_t>(x + 0.5L);
}

}  // namespace

TerminalStyle terminal_style(bool is_terminal, const char* term,
                             const char* no_color) {
  TerminalStyle style;
  std::string_view t = term ? term : "";
  style.show = is_terminal && !t.empty() && t != "dumb";
  style.colour = style.show && (no_color == nullptr || *no_color == '\0');
  return style;
}

TerminalStyle stderr_terminal_style() {
  return terminal_style(::isatty(STDERR_FILENO) == 1, std::getenv("TERM"),
                        std::getenv("NO_COLOR"));
}

std::string format_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB",
                                           "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  std::size_t unit = 0;
  long double scaled = static_cast<long double>(bytes) / 1024;
  // Round to tenths first so that 1023.96 KiB shows as 1.0 MiB.
  while (rounded(scaled * 10) >= 10240 && unit + 1 < std::size(kUnits)) {
    scaled /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1Lf %s", scaled, kUnits[unit]);
  return text;
}

std::string format_rate(double bytes_per_second) {
  double rate = std::max(0.0, bytes_per_second);
  return format_size(rounded(rate)) + "/s";
}

std::string format_duration(Clock::duration d) {
  auto total = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  auto hours = total / 3600;
  auto minutes = total / 60 % 60;
  auto seconds = total % 60;
  char text[32];
  if (hours > 0) {
    std::snprintf(
        text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
        static_cast<long long>(minutes), static_cast<long long>(seconds));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld",
                  static_cast<long long>(minutes),
                  static_cast<long long>(seconds));
  }
  return text;
}

std::string format_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0 || done >= total) return "100%";
  auto percent = static_cast<unsigned>(static_cast<long double>(done) * 100 /
                                       static_cast<long double>(total));
  return std::to_string(percent) + "%";
}

std::optional<std::string> format_eta(std::uint64_t done, std::uint64_t total,
                                      double rate) {
  if (done >= total) return format_duration(Clock::duration::zero());
  if (!(rate > 0)) return std::nullopt;
  double left = static_cast<double>(total - done) / rate;
  // Beyond about a century the figure means nothing.
  if (left > 3.2e9) return std::nullopt;
  return format_duration(
      std::chrono::seconds(static_cast<std::int64_t>(rounded(left))));
}

std::string status_text(const ProgressView& view) {
  std::string text = format_size(view.bytes);
  if (view.total) {
    text += " (" + format_percent(view.bytes, view.total->bytes) + ")";
  }
  text += ", " + std::to_string(view.entries);
  if (view.total) text += "/" + std::to_string(view.total->entries);
  text += view.entries == 1 && !view.total ? " entry" : " entries";
  text += ", " + format_rate(view.rate);
  text += ", " + format_duration(view.elapsed);
  if (view.total) {
    if (auto eta = format_eta(view.bytes, view.total->bytes, view.rate)) {
      text += ", " + *eta + " left";
    }
  }
  return text;
}

std::string summary_text(std::string_view verb, const ProgressView& view) {
  double seconds = std::chrono::duration<double>(view.elapsed).count();
  double average = static_cast<double>(view.bytes) / std::max(seconds, 1e-3);
  return std::string(verb) + " " + format_size(view.bytes) + " in " +
         std::to_string(view.entries) +
         (view.entries == 1 ? " entry" : " entries") + " in " +
         format_duration(view.elapsed) + " (" + format_rate(average) + ")";
}

asio::awaitable<Result<std::size_t>> CountingSink::write(
    std::span<const std::uint8_t> buffer) {
  auto taken = co_await inner_.write(buffer);
  if (taken) counter_.add_bytes(*taken);
  co_return taken;
}

asio::awaitable<Result<std::size_t>> CountingSource::read(
    std::span<std::uint8_t> buffer) {
  auto given = co_await inner_.read(buffer);
  if (given) counter_.add_bytes(*given);
  co_return given;
}

// Everything the redraws and the walk share with the display. The timer's
// handler and the walk's completion hold it, so neither outlives what it
// touches; `running` tells them whether the display still wants them.
struct ProgressDisplay::State {
  State(const asio::any_io_executor& executor, TerminalStyle s)
      : style(s), timer(executor), started(Clock::now()) {}

  ProgressView view(Clock::time_point now) {
    ProgressView v;
    v.bytes = counter.bytes();
    v.entries = counter.entries();
    v.total = total;
    v.elapsed = now - started;
    samples.emplace_back(now, v.bytes);
    while (samples.size() > 2 && now - samples[1].first >= kRateWindow) {
      samples.pop_front();
    }
    auto [then, bytes_then] = samples.front();
    double span = std::chrono::duration<double>(now - then).count();
    if (span > 0) v.rate = static_cast<double>(v.bytes - bytes_then) / span;
    return v;
  }

  void draw() {
    if (total_source) {
      if (std::optional<ProgressTotal> learnt = total_source()) total = learnt;
    }
    std::string text = status_text(view(Clock::now()));
    std::size_t width = terminal_columns();
    // The last column stays free: a full line would wrap on some terminals.
    if (text.size() >= width) text.resize(width > 1 ? width - 1 : 0);
    if (style.colour) text = std::string(kDim) + text + std::string(kReset);
    console_status(text);
  }

  void schedule(const std::shared_ptr<State>& self) {
    timer.expires_after(kRedrawInterval);
    timer.async_wait([self](const asio::error_code& ec) {
      if (ec || !self->running) return;
      self->draw();
      self->schedule(self);
    });
  }

  TerminalStyle style;
  asio::steady_timer timer;
  Clock::time_point started;
  ProgressCounter counter;
  std::optional<ProgressTotal> total;
  std::function<std::optional<ProgressTotal>()> total_source;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  bool running = false;
  bool final_view_taken = false;
  ProgressView final_view;
};

ProgressDisplay::ProgressDisplay(const asio::any_io_executor& executor,
                                 TerminalStyle style)
    : state_(std::make_shared<State>(executor, style)) {
  state_->samples.emplace_back(state_->started, 0);
  if (!style.show) return;
  state_->running = true;
  state_->schedule(state_);
}

ProgressDisplay::~ProgressDisplay() { stop(); }

ProgressCounter& ProgressDisplay::counter() { return state_->counter; }

void ProgressDisplay::find_total(TotalMeasure measure) {
  if (!state_->running) return;
  // The walk's own share: the cancel flag and the way home, guarded so that
  // nothing is posted to the executor once the display is gone.
  struct Walk {
    std::mutex mutex;
    std::atomic<bool> cancelled = false;
    bool home_alive = true;
  };
  auto walk = std::make_shared<Walk>();
  std::weak_ptr<State> weak = state_;
  auto executor = state_->timer.get_executor();
  // A thread of its own, never waited for: the walk may take long on a big
  // tree, and the transfer's blocking jobs must not queue behind it. Without
  // a thread to spare the line simply goes without a total.
  try {
    std::thread([walk, weak, executor, measure = std::move(measure)] {
      ProgressTotal total = measure(walk->cancelled);
      std::lock_guard lock(walk->mutex);
      if (!walk->home_alive || walk->cancelled) return;
      asio::post(executor, [weak, total] {
        if (auto state = weak.lock()) state->total = total;
      });
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  cancel_walk_ = [walk] {
    std::lock_guard lock(walk->mutex);
    walk->cancelled = true;
    walk->home_alive = false;
  };
}

void ProgressDisplay::set_total_source(
    std::function<std::optional<ProgressTotal>()> source) {
  state_->total_source = std::move(source);
}

std::optional<ProgressTotal> ProgressDisplay::total() const {
  return state_->total;
}

void ProgressDisplay::stop() {
  if (cancel_walk_) std::exchange(cancel_walk_, {})();
  if (!state_->final_view_taken) {
    state_->final_view = state_->view(Clock::now());
    state_->final_view_taken = true;
  }
  if (!state_->running) return;
  state_->running = false;
  state_->timer.cancel();
  console_clear_status();
}

void ProgressDisplay::print_summary(std::string_view verb) {
  if (!state_->style.show) return;
  stop();
  console_line(summary_text(verb, state_->final_view));
}

}  // namespace karvelo
