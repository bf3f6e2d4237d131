// One peer session over one connected TCP stream, as both ends of a transfer
// run it: the protocol engine, the one channel keyed by the token's secret,
// the extension "karvelo" on it, and the two background tasks that keep the
// protocol moving. The caller gets the extension as a byte stream and never
// touches the protocol again; the frames, the handshake and the channel
// rules belong to the wire layer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/secret.h"
#include "session/extension_stream.h"
#include "wire/channel.h"
#include "wire/peer_protocol.h"

namespace karvelo::session {

// The name of the one extension both ends register.
inline constexpr char kExtensionName[] = "karvelo";

// Runs the protocol over `stream` until the channel keyed by `secret` is open
// from both ends, then starts protocol_task, registers the extension and
// starts channel_task (so that no payload is routed before the name is on
// file); both tasks are detached.
// Fails with the engine's final error, or "No channel open" when the engine's
// sequence ends first; waits without end while the peer holds another key.
// `timing` is the engine's keepalive and receive timeout (tests shorten it).
asio::awaitable<Result<ExtensionStream>> open_session(
    asio::ip::tcp::socket stream, const Secret<32>& secret, bool is_initiator,
    wire::ProtocolTiming timing = {});

// Drains the channel's inbound sequence (which routes extension payloads to
// their handles) until it ends, then drops the channel.
asio::awaitable<void> channel_task(wire::ProtocolChannel channel);

// Polls the engine until its sequence ends, printing each error as a line
// "Error: " + text on standard error; the sequence ends after a final error.
asio::awaitable<void> protocol_task(wire::PeerProtocol protocol);

}  // namespace karvelo::session
