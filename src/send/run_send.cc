// Token decoding, the connection attempts of the sender run side by side,
// and the deadline on the receiver's opening of the session.
#include "send/run_send.h"

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "archive/archive_writer.h"
#include "base/console.h"
#include "base/display.h"
#include "base/log.h"
#include "base/progress.h"
#include "send/append_tree.h"
#include "send/measure_tree.h"
#include "session/session.h"
#include "token/token.h"

namespace karvelo::send {
namespace {

using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;
using Duration = std::chrono::steady_clock::duration;
using WaitResult = std::tuple<asio::error_code>;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// "10 s", or "250 ms" for a part of a second.
std::string duration_text(Duration duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// How one connection attempt ended.
struct AttemptReport {
  std::size_t index = 0;              // of the address in the token
  std::optional<tcp::socket> socket;  // set when it connected
  std::string failure;                // why not, otherwise
};

AttemptReport failed_attempt(std::string failure) {
  AttemptReport report;
  report.failure = std::move(failure);
  return report;
}

// One attempt at `endpoint`, given up after `timeout`: the connected socket,
// or why there is none. A socket that did not connect is closed here.
asio::awaitable<AttemptReport> attempt_connect(tcp::endpoint endpoint,
                                               Duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer deadline(executor, timeout);
  // Named, not built inside the co_await (the co_await rule).
  asio::awaitable<WaitResult> connecting =
      socket.async_connect(endpoint, kAsTuple);
  asio::awaitable<WaitResult> waiting = deadline.async_wait(kAsTuple);
  auto race = std::move(connecting) || std::move(waiting);
  std::variant<WaitResult, WaitResult> first = co_await std::move(race);
  // Either wait ends in an error when the attempt itself is cancelled.
  auto [ec] = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  if (ec) co_return failed_attempt(Error::from(ec).message());
  if (first.index() == 1) {
    co_return failed_attempt("timed out after " + duration_text(timeout));
  }
  AttemptReport connected;
  connected.socket = std::move(socket);
  co_return connected;
}

// The attempts at the token's addresses, started one after another and run
// side by side; it owns each attempt's cancellation signal and the queue
// they report into, and ends only once every attempt it started has
// reported, so that no attempt outlives it.
class ConnectRace {
 public:
  ConnectRace(const asio::any_io_executor& executor,
              std::vector<tcp::endpoint> endpoints, ConnectTiming timing)
      : executor_(executor),
        endpoints_(std::move(endpoints)),
        timing_(timing),
        stops_(endpoints_.size()),
        running_(endpoints_.size(), false),
        failures_(endpoints_.size()),
        reports_(executor, endpoints_.size()),
        stagger_(executor) {}

  asio::awaitable<Result<Connection>> run();

 private:
  using ReportQueue =
      asio::experimental::channel<void(asio::error_code, AttemptReport)>;

  void start_next();
  asio::awaitable<std::optional<AttemptReport>> next_report();
  asio::awaitable<void> stop_the_rest();
  Error all_failed() const;

  asio::any_io_executor executor_;
  std::vector<tcp::endpoint> endpoints_;
  ConnectTiming timing_;
  std::vector<asio::cancellation_signal> stops_;  // one per attempt
  std::vector<bool> running_;                     // started, not reported
  std::vector<std::string> failures_;             // why each attempt failed
  // Room for every attempt's report, so that reporting never waits.
  ReportQueue reports_;
  // Expires when the attempt started last has had its head start.
  asio::steady_timer stagger_;
  std::size_t started_ = 0;
  std::size_t reported_ = 0;
};

asio::awaitable<Result<Connection>> ConnectRace::run() {
  start_next();
  while (reported_ < endpoints_.size()) {
    std::optional<AttemptReport> report = co_await next_report();
    if (!report) {
      start_next();  // the latest attempt's head start is over
      continue;
    }
    ++reported_;
    running_[report->index] = false;
    const tcp::endpoint& endpoint = endpoints_[report->index];
    if (report->socket) {
      co_await stop_the_rest();
      co_return Connection{std::move(*report->socket), endpoint};
    }
    log::get("send")->debug("connecting to {} failed: {}",
                            endpoint_text(endpoint), report->failure);
    failures_[report->index] = std::move(report->failure);
    if (started_ < endpoints_.size()) start_next();
  }
  co_return all_failed();
}

// Spawns the attempt at the next address and restarts the stagger. The
// attempt reports through its completion handler, whatever happened to it:
// also when it was cancelled before it began, which Asio tells with an
// exception instead of a result.
void ConnectRace::start_next() {
  const std::size_t index = started_++;
  running_[index] = true;
  auto report_it = [this, index](std::exception_ptr thrown,
                                 AttemptReport report) {
    if (thrown) report = failed_attempt("cancelled before it began");
    report.index = index;
    reports_.try_send(asio::error_code(), std::move(report));
  };
  asio::co_spawn(
      executor_, attempt_connect(endpoints_[index], timing_.timeout),
      asio::bind_cancellation_slot(stops_[index].slot(), std::move(report_it)));
  stagger_.expires_after(timing_.stagger);
}

// The next attempt's report, or nothing once the stagger has expired while
// addresses are left to try.
asio::awaitable<std::optional<AttemptReport>> ConnectRace::next_report() {
  if (started_ == endpoints_.size()) {
    auto [ec, report] = co_await reports_.async_receive(kAsTuple);
    co_return std::move(report);
  }
  using asio::experimental::deferred;
  auto group = asio::experimental::make_parallel_group(
      reports_.async_receive(deferred), stagger_.async_wait(deferred));
  auto [order, received, report, waited] = co_await group.async_wait(
      asio::experimental::wait_for_one(), asio::use_awaitable);
  // A report that came as the stagger expired is kept: only a receive that
  // was cancelled took nothing from the queue.
  if (!received) co_return std::move(report);
  co_return std::nullopt;
}

// Cancels every attempt that has not reported and waits for their reports,
// which are dropped: a socket that connected meanwhile is closed with its
// report. The cancellation reaches the attempt's `||`, which cancels both
// the connect and the timer and returns once both have ended.
asio::awaitable<void> ConnectRace::stop_the_rest() {
  for (std::size_t i = 0; i < started_; ++i) {
    if (running_[i]) stops_[i].emit(asio::cancellation_type::terminal);
  }
  while (reported_ < started_) {
    auto [ec, report] = co_await reports_.async_receive(kAsTuple);
    ++reported_;
  }
}

// "could not connect to A (why) or B (why)", every address in the token's
// order with the cause of its failure.
Error ConnectRace::all_failed() const {
  std::string message = "could not connect to ";
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    if (i > 0) message += i + 1 == endpoints_.size() ? " or " : ", ";
    message += endpoint_text(endpoints_[i]) + " (" + failures_[i] + ")";
  }
  return Error::other(std::move(message));
}

// Passes writes on to the archive stream and, once the folder's total is
// known and the receiver verifies, tells the receiver what is coming, ahead
// of the next write.
class AnnouncingSink final : public ByteSink {
 public:
  AnnouncingSink(ByteSink& inner, std::optional<session::Verifier>& verifier,
                 const ProgressDisplay& progress)
      : inner_(inner), verifier_(verifier), progress_(progress) {}

  asio::awaitable<Result<std::size_t>> write(
      std::span<const std::uint8_t> buffer) override {
    if (!announced_ && verifier_) {
      if (std::optional<ProgressTotal> total = progress_.total()) {
        announced_ = true;
        session::VerifyMessage message =
            session::ArchiveTotal{total->bytes, total->entries};
        if (auto sent = co_await verifier_->send(message); !sent) {
          co_return std::move(sent).error();
        }
      }
    }
    co_return co_await inner_.write(buffer);
  }

 private:
  ByteSink& inner_;
  std::optional<session::Verifier>& verifier_;
  const ProgressDisplay& progress_;
  bool announced_ = false;
};

// What the walk passed over, as the receiver is told of it: every entry
// counted, the first named.
session::Shortfall shortfall_of(PassedOverKind kind) {
  switch (kind) {
    case PassedOverKind::kLeftOut:
      return session::Shortfall::kLeftOut;
    case PassedOverKind::kCut:
      return session::Shortfall::kCut;
    case PassedOverKind::kGrew:
      return session::Shortfall::kGrew;
  }
  return session::Shortfall::kLeftOut;
}

// The warning line for an entry the walk passed over.
std::string passed_over_line(const PassedOver& entry) {
  switch (entry.kind) {
    case PassedOverKind::kLeftOut:
      return "left out: " + entry.cause.chain();
    case PassedOverKind::kCut:
      return "not sent whole: " + entry.cause.chain();
    case PassedOverKind::kGrew:
      return "sent cut short: " + entry.cause.chain();
  }
  return entry.cause.chain();
}

void note_passed_over(session::SenderReport& report, const PassedOver& entry) {
  console_line(passed_over_line(entry));
  ++report.count;
  if (report.entries.size() < session::kMaxReportedEntries) {
    report.entries.push_back({shortfall_of(entry.kind), entry.entry});
  }
}

// Writes the archive of `path` into the session's stream, counting its bytes
// and entries in the display, and fills `report` with what the walk passed
// over (each is told on a line as it is found). A failure here is the
// connection's: the archive is then left without its end marker and the
// connection reset, so that no receiver can take what arrived for a whole
// tree.
asio::awaitable<Result<void>> send_archive(session::Session& session,
                                           const std::string& path,
                                           ProgressDisplay& progress,
                                           session::SenderReport& report) {
  ProgressCounter& counter = progress.counter();
  AnnouncingSink announcing(session.stream, session.verifier, progress);
  CountingSink counted(announcing, counter);
  archive::ArchiveWriter writer(counted);
  std::function<void()> on_entry = [&counter] { counter.add_entry(); };
  PassedOverFn on_passed_over = [&report](PassedOver entry) {
    note_passed_over(report, entry);
  };
  auto appended = co_await append_tree(writer, ".", path, std::move(on_entry),
                                       std::move(on_passed_over));
  if (!appended) {
    writer.abandon();
    (void)co_await session.stream.abort_session();
    co_return Error::wrap("could not send the archive",
                          std::move(appended).error());
  }
  auto finished = co_await writer.finish_archive();
  co_await writer.release();
  co_return finished;
}

std::string entries_text(std::uint64_t count) {
  return count == 1 ? "1 entry" : std::to_string(count) + " entries";
}

// Names what a verifying receiver reported it did not write.
void tell_refused(const session::ReceiverReport& refused) {
  console_line("incomplete: the receiver did not write " +
               entries_text(refused.count) + " as the archive asked:");
  for (const session::RefusedEntry& entry : refused.entries) {
    const std::string shown = "`" + display_path(entry.name) + "`";
    switch (entry.refused) {
      case session::Refused::kNameLeadsUp:
        console_line("  its name goes up with \"..\", never followed: " +
                     shown);
        break;
      case session::Refused::kModeNotSet:
        console_line(
            "  moved or replaced there before its permissions were set: " +
            shown);
        break;
    }
  }
  if (refused.count > refused.entries.size()) {
    console_line("  and " +
                 std::to_string(refused.count - refused.entries.size()) +
                 " more");
  }
}

// The sender's last line when the walk passed over entries or the receiver
// did not write some.
Error shortfall_error(const session::SenderReport& report,
                      const session::Confirmation& confirmation) {
  std::string message;
  if (report.count > 0) {
    message = entries_text(report.count) +
              (report.count == 1 ? " was" : " were") + " not sent as found";
  }
  if (confirmation.refused.count > 0) {
    if (!message.empty()) message += " and ";
    message += entries_text(confirmation.refused.count) +
               (confirmation.refused.count == 1 ? " was" : " were") +
               " not written by the receiver";
  }
  message += " (named above)";
  if (confirmation.delivery == session::Delivery::kConfirmed) {
    message += "; the receiver confirmed everything else";
  }
  return Error::other(std::move(message));
}

// On a terminal, says so after a while when the receiver has not opened
// the channel: a token with one character wrong still names the receiver,
// but with another key, and the receiver then never answers.
class WaitingNotice {
 public:
  WaitingNotice(const asio::any_io_executor& executor, TerminalStyle style)
      : timer_(executor) {
    if (!style.show) return;
    timer_.expires_after(kWaitingNoticeAfter);
    timer_.async_wait([shown = shown_](const asio::error_code& ec) {
      if (ec) return;
      *shown = true;
      console_status(
          "the receiver has not accepted the connection yet: check that the "
          "token was copied whole");
    });
  }
  ~WaitingNotice() { stop(); }
  WaitingNotice(const WaitingNotice&) = delete;
  WaitingNotice& operator=(const WaitingNotice&) = delete;

  void stop() {
    timer_.cancel();
    if (std::exchange(*shown_, false)) console_clear_status();
  }

 private:
  static constexpr auto kWaitingNoticeAfter = std::chrono::seconds(5);
  asio::steady_timer timer_;
  // Shared with the pending wait, which may run after this is gone.
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(false);
};

// Opens the session as the initiating end, or fails once kAcceptTimeout has
// passed since the connection without the receiver opening the channel: a
// receiver keyed with another secret never does. When the deadline comes
// first, `||` cancels open_session: the engine's wait ends, and the next
// co_await in open_session throws Asio's operation_aborted, which unwinds
// its frame and so drops the engine, closing the socket. `||` returns only
// once that is done, and drops the exception as the loser's.
asio::awaitable<Result<session::Session>> open_in_time(
    tcp::socket socket, const Secret<32>& secret) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, kAcceptTimeout);
  // Named, not built inside the co_await (the co_await rule).
  asio::awaitable<Result<session::Session>> opening =
      session::open_session(std::move(socket), secret, /*is_initiator=*/true);
  asio::awaitable<WaitResult> waiting = deadline.async_wait(kAsTuple);
  auto race = std::move(opening) || std::move(waiting);
  std::variant<Result<session::Session>, WaitResult> first =
      co_await std::move(race);
  if (first.index() == 1) {
    co_return Error::other(
        "the receiver did not accept this token: check that it was copied "
        "whole");
  }
  co_return std::get<0>(std::move(first));
}

// Runs the transfer over an established connection: the peer session as
// the initiating end (within kAcceptTimeout), the archive, and the
// confirmation of its delivery.
// "done" is printed only when every entry was sent as it was found and a
// verifying receiver has confirmed the archive with its receipt, or a
// receiver that knows only the archive stream has acknowledged every byte
// (which a line before "done" says). Entries passed over here, or not
// written there, end the run with an error that counts them, after the
// receiver has confirmed the rest. A
// terminal shows the transfer's status line until then, and its summary after
// "done".
asio::awaitable<Result<void>> transfer(tcp::socket socket, const Token& token,
                                       const std::string& path) {
  auto executor = co_await asio::this_coro::executor;
  TerminalStyle style = stderr_terminal_style();
  WaitingNotice notice(executor, style);
  auto session = co_await open_in_time(std::move(socket), token.secret);
  notice.stop();
  if (!session) co_return std::move(session).error();
  console_line("read from dir: " + path);
  ProgressDisplay progress(executor, style);
  progress.find_total([path](const std::atomic<bool>& cancelled) {
    return measure_tree(path, cancelled);
  });
  session::SenderReport report;
  auto sent = co_await send_archive(*session, path, progress, report);
  if (!sent) co_return std::move(sent).error();
  auto confirmed = co_await session::confirm_delivery(*session, report);
  if (!confirmed) co_return std::move(confirmed).error();
  progress.stop();
  if (confirmed->delivery == session::Delivery::kAcknowledged) {
    console_line(
        "the receiver does not verify: done means its system acknowledged "
        "every byte");
  }
  if (confirmed->refused.count > 0) tell_refused(confirmed->refused);
  if (report.count > 0 || confirmed->refused.count > 0) {
    progress.print_summary("sent");
    co_return shortfall_error(report, *confirmed);
  }
  console_line("done");
  progress.print_summary("sent");
  co_return ok();
}

}  // namespace

asio::awaitable<Result<Connection>> connect_first(
    const std::vector<asio::ip::address>& addrs, std::uint16_t port,
    ConnectTiming timing) {
  if (addrs.empty()) {
    co_return Error::other(
        "Could not connect to any address: the token holds none");
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& addr : addrs) endpoints.emplace_back(addr, port);
  auto executor = co_await asio::this_coro::executor;
  ConnectRace race(executor, std::move(endpoints), timing);
  co_return co_await race.run();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) {
    return "[" + endpoint.address().to_string() + "]:" + port;
  }
  return endpoint.address().to_string() + ":" + port;
}

asio::awaitable<Result<void>> run_send(std::string path,
                                       std::string token_text) {
  console_line("send folder " + path);
  auto token = Token::decode(token_text);
  if (!token) co_return std::move(token).error();
  // A folder that cannot be read is told before anything is connected.
  if (auto readable = check_folder(path); !readable) {
    co_return std::move(readable).error();
  }
  auto connection = co_await connect_first(token->addrs, token->port);
  if (!connection) co_return std::move(connection).error();
  console_line("new connection to " + endpoint_text(connection->endpoint));
  co_return co_await transfer(std::move(connection->socket), *token, path);
}

}  // namespace karvelo::send
