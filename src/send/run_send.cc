// Token decoding and the sequential connection attempts of the sender.
#include "send/run_send.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "base/console.h"
#include "base/log.h"
#include "base/progress.h"
#include "send/append_tree.h"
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

// Writes the archive of `path` into `stream`, counting its bytes and entries
// in `counter`. After a failed append the release still ends the archive
// with its marker, so the receiver sees a complete archive of what was sent,
// and the append's error is returned.
asio::awaitable<Result<void>> send_archive(session::ExtensionStream& stream,
                                           const std::string& path,
                                           ProgressCounter& counter) {
  CountingSink counted(stream, counter);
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

// Runs the transfer over an established connection: the peer session as
// the initiating end, the archive, and its guaranteed delivery. "done" is
// printed only once everything written has reached the connection and the
// receiver has closed it. A terminal shows the transfer's status line until
// then, and its summary after "done".
asio::awaitable<Result<void>> transfer(tcp::socket socket, const Token& token,
                                       const std::string& path) {
  auto stream = co_await session::open_session(std::move(socket), token.secret,
                                               /*is_initiator=*/true);
  if (!stream) co_return std::move(stream).error();
  console_line("read from dir: " + path);
  auto executor = co_await asio::this_coro::executor;
  ProgressDisplay progress(executor, stderr_terminal_style());
  progress.find_total(path);
  auto sent = co_await send_archive(*stream, path, progress.counter());
  if (!sent) {
    // Deliver the end marker the release wrote; the append's error wins.
    (void)co_await stream->finish();
    co_return std::move(sent).error();
  }
  if (auto delivered = co_await stream->finish(); !delivered) {
    co_return std::move(delivered).error();
  }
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
