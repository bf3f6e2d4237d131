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
  // "karvelo" as a byte stream, authenticating every byte it moves.
  ExtensionStream stream;
  // "karvelo-verify", with this connection's key.
  Verifier verifier;
};

// Runs the protocol over `stream` until the channel keyed by `secret` is open
// from both ends, then starts protocol_task, registers "karvelo" (id 0, so
// that the first `Options` names it alone) and "karvelo-verify", and starts
// channel_task (so that no payload is routed before the names are on
// file); both tasks are detached.
// Fails with the engine's final error, or "No channel open" when the engine's
// sequence ends first; waits without end while the peer holds another key.
// `timing` is the engine's keepalive and receive timeout (tests shorten it).
asio::awaitable<Result<Session>> open_session(asio::ip::tcp::socket stream,
                                              const Secret<32>& secret,
                                              bool is_initiator,
                                              wire::ProtocolTiming timing = {});

// Sending end, after the archive's end marker: a receiver that announced
// "karvelo-verify" (its first `Options` waited for up to one receive
// timeout) gets the archive's tag and must answer with a receipt for it;
// the connection is then closed in order. A receiver that knows only the
// archive stream has taken delivery once its TCP stack acknowledged every
// byte, since it never closes by itself. Fails with "receiver did not
// confirm the archive" around the reason, or with the connection's error.
asio::awaitable<Result<void>> confirm_delivery(Session& session);

// Receiving end, after a complete extraction: with a sender that verifies,
// waits up to one receive timeout for its tag (taking in what it wrote
// behind the archive's end) and compares it with the tag over every byte
// received. Returns the tag to answer, or nothing for a sender that knows
// only the archive stream. Fails with "archive does not match what the
// sender sent", or with "archive could not be verified" around the reason.
asio::awaitable<Result<std::optional<ArchiveTag>>> verify_archive(
    Session& session);

// Receiving end, once everything is on disk: the receipt for `tag`.
asio::awaitable<Result<void>> send_receipt(Session& session,
                                           const ArchiveTag& tag);

// Drains the channel's inbound sequence (which routes extension payloads to
// their handles) until it ends, then drops the channel.
asio::awaitable<void> channel_task(wire::ProtocolChannel channel);

// Polls the engine until its sequence ends, printing each error as a line
// "Error: " + text on standard error; the sequence ends after a final error.
asio::awaitable<void> protocol_task(wire::PeerProtocol protocol);

}  // namespace karvelo::session
