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
  AnnouncingSink(ByteSink& inner, session::Verifier& verifier,
                 const ProgressDisplay& progress)
      : inner_(inner), verifier_(verifier), progress_(progress) {}

  asio::awaitable<Result<std::size_t>> write(
      std::span<const std::uint8_t> buffer) override {
    if (!announced_) {
      if (std::optional<ProgressTotal> total = progress_.total()) {
        announced_ = true;
        if (verifier_.peer_verifies_now()) {
          session::VerifyMessage message =
              session::ArchiveTotal{total->bytes, total->entries};
          if (auto sent = co_await verifier_.send(message); !sent) {
            co_return std::move(sent).error();
          }
        }
      }
    }
    co_return co_await inner_.write(buffer);
  }

 private:
  ByteSink& inner_;
  session::Verifier& verifier_;
  const ProgressDisplay& progress_;
  bool announced_ = false;
};

// Writes the archive of `path` into the session's stream, counting its bytes
// and entries in the display. After a failed append the release still ends
// the archive with its marker, so the receiver sees a complete archive of
// what was sent, and the append's error is returned.
asio::awaitable<Result<void>> send_archive(session::Session& session,
                                           const std::string& path,
                                           ProgressDisplay& progress) {
  ProgressCounter& counter = progress.counter();
  AnnouncingSink announcing(session.stream, session.verifier, progress);
  CountingSink counted(announcing, counter);
  archive::ArchiveWriter writer(counted);
  std::function<void()> on_entry = [&counter] { counter.add_entry(); };
  auto appended = co_await append_tree(writer, ".", path, std::move(on_entry));
  if (!appended) {
    co_await writer.release();
    co_return std::move(appended).error();
  }
  auto finished = co_await writer.finish_archive();
  co_await writer.release();
  co_return finished;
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
// "done" is printed only once a verifying receiver has confirmed the
// archive with its receipt, or a receiver that knows only the archive
// stream has acknowledged every byte. A terminal shows the transfer's
// status line until then, and its summary after "done".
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
  auto sent = co_await send_archive(*session, path, progress);
  // After a failed append the receiver still gets a complete, verified
  // archive of what was sent; the append's error wins.
  auto confirmed = co_await session::confirm_delivery(*session);
  if (!sent) co_return std::move(sent).error();
  if (!confirmed) co_return std::move(confirmed).error();
  progress.stop();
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
  auto connection = co_await connect_first(token->addrs, token->port);
  if (!connection) co_return std::move(connection).error();
  console_line("new connection to " + endpoint_text(connection->endpoint));
  co_return co_await transfer(std::move(connection->socket), *token, path);
}

}  // namespace karvelo::send
