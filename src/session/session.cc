// The session driver: from a connected stream to the extension byte stream.
#include "session/session.h"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/console.h"
#include "wire/limits.h"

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

asio::awaitable<Result<Session>> open_session(asio::ip::tcp::socket stream,
                                              const Secret<32>& secret,
                                              bool is_initiator,
                                              wire::ProtocolTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  wire::PeerProtocol protocol(
      std::move(stream),
      wire::ProtocolOptions{
          .is_initiator = is_initiator, .noise = true, .encrypted = true},
      timing);
  // Named arguments (the co_await rule in CONTRIBUTING.md).
  wire::CommandSender commands = protocol.commands();
  wire::ProtocolCommand open = wire::OpenChannel{key_of(secret)};
  auto queued = co_await commands.send(std::move(open));
  if (!queued) {
    co_return Error(ErrorKind::kBrokenPipe,
                    "Cannot forward on channel: " + queued.error().message());
  }
  auto channel = co_await wait_for_channel(protocol);
  if (!channel) co_return std::move(channel).error();
  // The channel opens only after the handshake, so its outcome is there.
  Secret<32> verify_key = derive_verify_key(secret, *protocol.outcome());
  auto mac = ArchiveMac::create(archive_mac_key(verify_key));
  if (!mac) co_return std::move(mac).error();
  // The engine is polled from here on, so that the extension's Options can
  // always be queued; extension payloads wait in the channel's inbound queue
  // until channel_task starts, after the name is on file.
  asio::co_spawn(executor, protocol_task(std::move(protocol)), asio::detached);
  std::string name = kExtensionName;
  auto handle = co_await channel->register_extension(std::move(name));
  if (!handle) co_return std::move(handle).error();
  std::string verify_name = kVerifyExtensionName;
  auto verify = co_await channel->register_extension(std::move(verify_name));
  if (!verify) co_return std::move(verify).error();
  asio::co_spawn(executor, channel_task(std::move(*channel)), asio::detached);
  ExtensionStream archive_stream(std::move(*handle));
  archive_stream.authenticate(std::move(*mac));
  co_return Session{std::move(archive_stream),
                    Verifier(std::move(*verify), verify_key)};
}

asio::awaitable<Result<void>> confirm_delivery(Session& session) {
  bool verifies =
      co_await session.verifier.peer_verifies(wire::kReceiveTimeout);
  if (!verifies) co_return co_await session.stream.finish_acknowledged();
  ArchiveTag tag = session.stream.take_tag();
  VerifyMessage message = tag;
  if (auto sent = co_await session.verifier.send(message); !sent) {
    co_return std::move(sent).error();
  }
  auto receipt = co_await session.verifier.receive_receipt(tag);
  if (!receipt) {
    co_return Error::wrap("receiver did not confirm the archive",
                          std::move(receipt).error());
  }
  // Confirmed: the close only ends what is already complete.
  (void)co_await session.stream.finish();
  co_return ok();
}

asio::awaitable<Result<std::optional<ArchiveTag>>> verify_archive(
    Session& session) {
  if (!session.verifier.peer_verifies_now()) {
    co_return std::optional<ArchiveTag>();
  }
  auto tag = co_await session.verifier.receive_tag(
      wire::kReceiveTimeout, [&session] { session.stream.drain_received(); });
  if (!tag) {
    co_return Error::wrap("archive could not be verified",
                          std::move(tag).error());
  }
  ArchiveTag ours = session.stream.take_tag();
  if (sodium_memcmp(ours.tag.data(), tag->tag.data(), ours.tag.size()) != 0) {
    co_return Error(ErrorKind::kInvalidData,
                    "archive does not match what the sender sent");
  }
  co_return std::optional<ArchiveTag>(*tag);
}

asio::awaitable<Result<void>> send_receipt(Session& session,
                                           const ArchiveTag& tag) {
  VerifyMessage receipt = receipt_for(session.verifier.key(), tag);
  co_return co_await session.verifier.send(receipt);
}

asio::awaitable<void> channel_task(wire::ProtocolChannel channel) {
  for (;;) {
    // Named, not tested inside the co_await (the co_await rule).
    std::optional<wire::Message> message = co_await channel.next_message();
    if (!message) break;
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
