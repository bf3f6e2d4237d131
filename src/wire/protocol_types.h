// What the protocol engine hands out and takes in, apart from the engine
// itself: its timing, the commands it serves, the events and errors it
// yields, what an established handshake leaves behind, and the short form
// of keys used in its logs. Kept apart so that the channel layer and the
// session can name them without the engine's internals.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "wire/channel.h"
#include "wire/limits.h"
#include "wire/queues.h"

namespace karvelo::wire {

// The program always uses the defaults; tests shorten them.
struct ProtocolTiming {
  std::chrono::steady_clock::duration keepalive = kKeepaliveInterval;
  std::chrono::steady_clock::duration receive_timeout = kReceiveTimeout;
};

struct OpenChannel {
  Key key;
};
using ProtocolCommand = std::variant<OpenChannel>;

struct HandshakeDone {
  Key remote_static_key;
};
struct RemoteOpened {
  Key discovery_key;
};
struct ChannelOpened {
  ProtocolChannel channel;
};
struct ChannelClosed {
  Key discovery_key;
};
using ProtocolEvent =
    std::variant<HandshakeDone, RemoteOpened, ChannelOpened, ChannelClosed>;

// One item of the engine's sequence. `final`: the connection cannot recover
// ("Remote timed out", "Message length above max allowed size", a socket
// error, a failed handshake step); the sequence ends right after it.
struct ProtocolItem {
  std::variant<ProtocolEvent, Error> value;
  bool final = false;
};

// What the handshake left behind: the keys of both directions and the
// nonces, from which channel capabilities are derived.
struct HandshakeOutcome {
  bool is_initiator = false;
  Key remote_static_key{};
  std::array<std::uint8_t, 24> local_nonce{};
  std::array<std::uint8_t, 24> remote_nonce{};
  Secret<32> tx_key;
  Secret<32> rx_key;
  // What the peer named in its authenticated handshake payload; a peer
  // that knows only the nonce names nothing.
  std::vector<std::string> remote_features;
};

// Lowercase hex of `bytes`; above 8 digits, the first 6, "..", the last 2.
std::string short_key(std::span<const std::uint8_t> bytes);

}  // namespace karvelo::wire
