// The session driver: from a connected stream to the extension byte stream.
#include "session/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/console.h"

// GCC 12 reports Asio's coroutine frame allocator (aligned_alloc paired with
// its own matching free) as mismatched once it inlines both; a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace karvelo::session {
namespace {

// Polls `protocol` until the first ChannelOpened. Other events and errors
// the connection survives pass silently; a final error ends the wait.
asio::awaitable<Result<wire::ProtocolChannel>> wait_for_channel(
    wire::PeerProtocol& protocol) {
  while (auto item = co_await protocol.next()) {
    if (auto* error = std::get_if<Error>(&item->value)) {
      if (item->final) co_return std::move(*error);
      continue;
    }
    auto& event = std::get<wire::ProtocolEvent>(item->value);
    if (auto* opened = std::get_if<wire::ChannelOpened>(&event)) {
      co_return std::move(opened->channel);
    }
  }
  co_return Error::other("No channel open");
}

wire::Key key_of(const Secret<32>& secret) {
  wire::Key key;
  std::copy(secret.span().begin(), secret.span().end(), key.begin());
  return key;
}

}  // namespace

asio::awaitable<Result<ExtensionStream>> open_session(
    asio::ip::tcp::socket stream, const Secret<32>& secret, bool is_initiator,
    wire::ProtocolTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  wire::PeerProtocol protocol(
      std::move(stream),
      wire::ProtocolOptions{
          .is_initiator = is_initiator, .noise = true, .encrypted = true},
      timing);
  // Named arguments: g++ 12 may destroy a temporary inside a co_await twice.
  wire::CommandSender commands = protocol.commands();
  wire::ProtocolCommand open = wire::OpenChannel{key_of(secret)};
  auto queued = co_await commands.send(std::move(open));
  if (!queued) {
    co_return Error(ErrorKind::kBrokenPipe,
                    "Cannot forward on channel: " + queued.error().message());
  }
  auto channel = co_await wait_for_channel(protocol);
  if (!channel) co_return std::move(channel).error();
  std::string name = kExtensionName;
  auto handle = co_await channel->register_extension(std::move(name));
  if (!handle) co_return std::move(handle).error();
  drive_protocol(executor, std::move(protocol), std::move(*channel));
  co_return ExtensionStream(std::move(*handle));
}

void drive_protocol(const asio::any_io_executor& executor,
                    wire::PeerProtocol protocol,
                    wire::ProtocolChannel channel) {
  asio::co_spawn(executor, channel_task(std::move(channel)), asio::detached);
  asio::co_spawn(executor, protocol_task(std::move(protocol)), asio::detached);
}

asio::awaitable<void> channel_task(wire::ProtocolChannel channel) {
  while (co_await channel.next_message()) {
  }
}

asio::awaitable<void> protocol_task(wire::PeerProtocol protocol) {
  while (auto item = co_await protocol.next()) {
    if (auto* error = std::get_if<Error>(&item->value)) {
      console_line("Error: " + error->message());
    }
  }
}

}  // namespace karvelo::session
