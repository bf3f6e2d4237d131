// The session driver: from a connected stream to the extension byte stream.
#include "session/session.h"

#include <sodium.h>

#include <algorithm>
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

// Whether the peer's handshake named "karvelo-verify".
bool names_verification(const wire::HandshakeOutcome& outcome) {
  const std::vector<std::string>& features = outcome.remote_features;
  return std::find(features.begin(), features.end(), kVerifyExtensionName) !=
         features.end();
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
          .is_initiator = is_initiator,
          .noise = true,
          .encrypted = true,
          .features = {kVerifyExtensionName},
          .peer_name = is_initiator ? "the receiver" : "the sender"},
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
  // The channel opens only after the handshake, so its outcome is there;
  // what the peer's handshake named cannot have been changed on the way.
  const wire::HandshakeOutcome& outcome = *protocol.outcome();
  const bool verifies = names_verification(outcome);
  std::optional<Secret<32>> verify_key;
  std::optional<ArchiveMac> mac;
  if (verifies) {
    verify_key = derive_verify_key(secret, outcome);
    auto created = ArchiveMac::create(archive_mac_key(*verify_key));
    if (!created) co_return std::move(created).error();
    mac.emplace(std::move(*created));
  }
  // The engine is polled from here on, so that the extension's Options can
  // always be queued; extension payloads wait in the channel's inbound queue
  // until channel_task starts, after the names are on file.
  asio::co_spawn(executor, protocol_task(std::move(protocol)), asio::detached);
  // Each end announces its names once, and only what it sends on: the
  // receiver sends nothing on "karvelo", so a receiver of a sender that does
  // not verify announces nothing at all.
  std::string name = kExtensionName;
  const bool announce_archive = is_initiator && !verifies;
  auto handle =
      co_await channel->register_extension(std::move(name), announce_archive);
  if (!handle) co_return std::move(handle).error();
  std::optional<Verifier> verifier;
  if (verifies) {
    std::string verify_name = kVerifyExtensionName;
    auto verify = co_await channel->register_extension(std::move(verify_name));
    if (!verify) co_return std::move(verify).error();
    verifier.emplace(std::move(*verify), *verify_key);
    channel->extensions().require_announced();
  }
  asio::co_spawn(executor, channel_task(std::move(*channel)), asio::detached);
  ExtensionStream archive_stream(std::move(*handle));
  if (mac) archive_stream.authenticate(std::move(*mac));
  co_return Session{std::move(archive_stream), std::move(verifier)};
}

asio::awaitable<Result<Confirmation>> confirm_delivery(
    Session& session, const SenderReport& report) {
  if (!session.verifier) {
    auto acknowledged = co_await session.stream.finish_acknowledged();
    if (!acknowledged) co_return std::move(acknowledged).error();
    co_return Confirmation{Delivery::kAcknowledged, {}};
  }
  Verifier& verifier = *session.verifier;
  std::vector<std::uint8_t> report_bytes = encode_verify_message(report);
  ArchiveTag tag = session.stream.take_tag(report_bytes);
  if (auto sent = co_await verifier.send_encoded(std::move(report_bytes));
      !sent) {
    co_return std::move(sent).error();
  }
  VerifyMessage message = tag;
  if (auto sent = co_await verifier.send(message); !sent) {
    co_return std::move(sent).error();
  }
  auto receipt = co_await verifier.receive_receipt(tag);
  if (!receipt) {
    if (is_change_on_the_way(receipt.error())) {
      co_return std::move(receipt).error();
    }
    if (!verifier.peer_announced()) {
      co_return changed_on_the_way(
          "the receiver's announcement of karvelo-verify did not arrive");
    }
    co_return Error::wrap("receiver did not confirm the archive",
                          std::move(receipt).error());
  }
  // Confirmed: the close only ends what is already complete.
  (void)co_await session.stream.finish();
  co_return Confirmation{Delivery::kConfirmed, std::move(*receipt)};
}

asio::awaitable<Result<std::optional<SenderClaim>>> verify_archive(
    Session& session) {
  if (!session.verifier) co_return std::optional<SenderClaim>();
  auto claim = co_await session.verifier->receive_claim(wire::kReceiveTimeout);
  if (!claim) {
    if (is_change_on_the_way(claim.error())) co_return std::move(claim).error();
    co_return Error::wrap("archive could not be verified",
                          std::move(claim).error());
  }
  // Every archive payload the sender wrote before its tag has been routed
  // to the stream by now: the channel hands on messages in order.
  session.stream.drain_received();
  ArchiveTag ours = session.stream.take_tag(claim->report_bytes);
  if (sodium_memcmp(ours.tag.data(), claim->tag.tag.data(), ours.tag.size()) !=
      0) {
    co_return changed_on_the_way(
        "the archive does not match what the sender sent");
  }
  co_return std::optional<SenderClaim>(std::move(*claim));
}

asio::awaitable<Result<void>> send_receipt(Session& session,
                                           const ArchiveTag& tag,
                                           const ReceiverReport& refused) {
  std::vector<std::uint8_t> report_bytes;
  if (refused.count > 0) {
    report_bytes = encode_verify_message(refused);
    auto sent = co_await session.verifier->send_encoded(report_bytes);
    if (!sent) co_return sent;
  }
  VerifyMessage receipt =
      receipt_for(session.verifier->key(), tag, report_bytes);
  co_return co_await session.verifier->send(receipt);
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
