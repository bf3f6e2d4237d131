// One peer session over one connected TCP stream, as both ends of a transfer
// run it: the protocol engine, the one channel keyed by the token's secret,
// the extensions "karvelo" and "karvelo-verify" on it, and the two
// background tasks that keep the protocol moving. The caller gets the first
// as an authenticated byte stream and the second as its verifier, and never
// touches the protocol again; the frames, the handshake and the channel
// rules belong to the wire layer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>

#include "base/error.h"
#include "base/secret.h"
#include "session/extension_stream.h"
#include "session/verify.h"
#include "wire/channel.h"
#include "wire/peer_protocol.h"

namespace karvelo::session {

// The name of the extension that carries the archive.
inline constexpr char kExtensionName[] = "karvelo";

// What an open session hands its flow.
struct Session {
  // "karvelo" as a byte stream; with a verifying peer it authenticates
  // every byte it moves.
  ExtensionStream stream;
  // "karvelo-verify", with this connection's key: present exactly when the
  // peer's handshake named it, and then every step of the verification is
  // required of the peer.
  std::optional<Verifier> verifier;
};

// Runs the protocol over `stream`, naming "karvelo-verify" in this end's
// handshake, until the channel keyed by `secret` is open from both ends,
// then starts protocol_task, registers "karvelo" (id 0) and, when the
// peer's handshake named it too, "karvelo-verify", and starts channel_task
// (so that no payload is routed before the names are on file); both tasks
// are detached. Each end sends one `Options` at most, naming every name
// once it has registered the last one it sends on: the sender always, the
// receiver only with a verifying sender (it sends nothing on "karvelo").
// With a verifying peer, a payload on an extension its `Options` did not
// name ends both handles: its announcements were changed on the way.
// Fails with the engine's final error, or "No channel open" when the engine's
// sequence ends first; waits without end while the peer holds another key.
// `timing` is the engine's keepalive and receive timeout (tests shorten it).
asio::awaitable<Result<Session>> open_session(asio::ip::tcp::socket stream,
                                              const Secret<32>& secret,
                                              bool is_initiator,
                                              wire::ProtocolTiming timing = {});

// How the sending end's delivery was confirmed.
enum class Delivery {
  // The receiver verified the archive and the report, and its receipt
  // checked out.
  kConfirmed,
  // The receiver does not verify: its TCP stack acknowledged every byte.
  kAcknowledged,
};

// Sending end, after the archive's end marker: a verifying receiver gets
// `report` and the tag over the archive and the report, and must answer
// with its own report, if any, and a receipt for both; the connection is
// then closed in order. A
// receiver that knows only the archive stream has taken delivery once its
// TCP stack acknowledged every byte, since it never closes by itself.
// Fails with kChangedOnTheWay around what was changed, with "receiver did
// not confirm the archive" around the reason, or with the connection's
// error.
struct Confirmation {
  Delivery delivery = Delivery::kAcknowledged;
  // What a verifying receiver did not write as the archive asked.
  ReceiverReport refused;
};
asio::awaitable<Result<Confirmation>> confirm_delivery(
    Session& session, const SenderReport& report);

// Receiving end, after a complete extraction: with a sender that verifies,
// waits up to one receive timeout for its report and tag (taking in what it
// wrote behind the archive's end) and compares the tag with the one over
// every byte received and the report. Returns the sender's claim, or
// nothing for a sender that knows only the archive stream. Fails with
// kChangedOnTheWay around what does not match, or with "archive could not
// be verified" around the reason.
asio::awaitable<Result<std::optional<SenderClaim>>> verify_archive(
    Session& session);

// Receiving end, once everything is on disk: `refused` when it is not
// empty, then the receipt for `tag` and those bytes.
asio::awaitable<Result<void>> send_receipt(Session& session,
                                           const ArchiveTag& tag,
                                           const ReceiverReport& refused = {});

// Drains the channel's inbound sequence (which routes extension payloads to
// their handles) until it ends, then drops the channel.
asio::awaitable<void> channel_task(wire::ProtocolChannel channel);

// Polls the engine until its sequence ends, printing each error as a line
// "Error: " + text on standard error; the sequence ends after a final error.
asio::awaitable<void> protocol_task(wire::PeerProtocol protocol);

}  // namespace karvelo::session
