// What the protocol engine yields to its owner (`ProtocolEvent`) and the one
// command it takes (`OpenChannel`). The engine queues the events; the channel
// table produces the channel events.
#pragma once

#include <variant>

#include "wire/channel.h"
#include "wire/queues.h"

namespace karvelo::wire {

// Open the channel whose key is `key` (the token's secret in this program).
struct OpenChannel {
  Key key;
};
using ProtocolCommand = std::variant<OpenChannel>;

// The handshake is complete; the peer's static public key of this connection.
struct HandshakeDone {
  Key remote_static_key;
};
// The peer sent `Open` for a channel this end has not opened.
struct RemoteOpened {
  Key discovery_key;
};
// A channel is open from both ends and the peer's capability is valid.
struct ChannelOpened {
  ProtocolChannel channel;
};
// A channel was removed after a `Close` from either end.
struct ChannelClosed {
  Key discovery_key;
};

using ProtocolEvent =
    std::variant<HandshakeDone, RemoteOpened, ChannelOpened, ChannelClosed>;

}  // namespace karvelo::wire
