// Token decoding and the sequential connection attempts of the sender.
#include "send/run_send.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/log.h"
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

// Runs the transfer over an established connection. The peer session and
// the archive are not part of the program yet, so this ends the run.
asio::awaitable<Result<void>> transfer(tcp::socket socket, const Token& token,
                                       const std::string& path) {
  (void)socket;
  (void)token;
  (void)path;
  co_return Error::other("transfer not available yet");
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
