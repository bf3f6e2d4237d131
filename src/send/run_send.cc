// Token decoding and the sequential connection attempts of the sender.
#include "send/run_send.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "base/console.h"
#include "base/log.h"
#include "base/progress.h"
#include "send/append_tree.h"
#include "send/measure_tree.h"
#include "session/session.h"
#include "token/token.h"

namespace karvelo::send {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Connection {
  tcp::socket socket;
  tcp::endpoint endpoint;  // the address the connection was made to
};

// Tries each address with `port`, in order; the first connection wins. A
// failed attempt is only logged: the user sees nothing of it.
asio::awaitable<Result<Connection>> connect_first(
    const std::vector<asio::ip::address>& addrs, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : addrs) {
    tcp::socket socket(ex);
    tcp::endpoint endpoint(addr, port);
    auto [ec] = co_await socket.async_connect(endpoint, kAsTuple);
    if (!ec) co_return Connection{std::move(socket), endpoint};
    log::get("send")->debug("connecting to {} failed: {}",
                            endpoint_text(endpoint), ec.message());
  }
  co_return Error::other("Could not connect to any address");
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

// The sender's last line when the walk passed over entries.
Error passed_over_error(const session::SenderReport& report,
                        session::Delivery delivery) {
  std::string what = report.count == 1
                         ? "1 entry was"
                         : std::to_string(report.count) + " entries were";
  std::string message = what + " not sent as found (named above)";
  if (delivery == session::Delivery::kConfirmed) {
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

// Runs the transfer over an established connection: the peer session as
// the initiating end, the archive, and the confirmation of its delivery.
// "done" is printed only when every entry was sent as it was found and a
// verifying receiver has confirmed the archive with its receipt, or a
// receiver that knows only the archive stream has acknowledged every byte
// (which a line before "done" says). Entries passed over end the run with
// an error that counts them, after the receiver has confirmed the rest. A
// terminal shows the transfer's status line until then, and its summary after
// "done".
asio::awaitable<Result<void>> transfer(tcp::socket socket, const Token& token,
                                       const std::string& path) {
  auto executor = co_await asio::this_coro::executor;
  TerminalStyle style = stderr_terminal_style();
  WaitingNotice notice(executor, style);
  auto session = co_await session::open_session(std::move(socket), token.secret,
                                                /*is_initiator=*/true);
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
  auto delivery = co_await session::confirm_delivery(*session, report);
  if (!delivery) co_return std::move(delivery).error();
  progress.stop();
  if (*delivery == session::Delivery::kAcknowledged) {
    console_line(
        "the receiver does not verify: done means its system acknowledged "
        "every byte");
  }
  if (report.count > 0) {
    progress.print_summary("sent");
    co_return passed_over_error(report, *delivery);
  }
  console_line("done");
  progress.print_summary("sent");
  co_return ok();
}

}  // namespace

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
