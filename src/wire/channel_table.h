// The channel layer inside the protocol engine: the table of channels by
// discovery key, the local and remote channel ids, opening, accepting and
// closing channels, and the routing of every received channel message. The
// engine calls it at three points (a local open, each received message, each
// message it takes from the outbound queue) and owns what surrounds them: the
// event queue, the frame queue, the socket and the handshake keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <spdlog/logger.h>

#include "base/error.h"
#include "base/secret.h"
#include "wire/channel_keys.h"
#include "wire/extension.h"
#include "wire/message.h"
#include "wire/peer_protocol.h"
#include "wire/queues.h"

namespace karvelo::wire {

// The highest channel id a peer may name in `Open`; above it the message is
// refused, so that a peer cannot make the remote id table grow at will.
inline constexpr std::uint64_t kMaxRemoteChannelId = 65535;
// The most channels (in any state) one connection may hold.
inline constexpr std::size_t kMaxChannels = 1024;

// The engine's end of a channel's inbound queue. Dropping it ends the queue
// behind the messages already in it, so the reader still gets them.
class InboundSender {
 public:
  InboundSender() = default;
  explicit InboundSender(std::shared_ptr<MessageQueue> queue)
      : queue_(std::move(queue)) {}
  InboundSender(InboundSender&&) noexcept = default;
  InboundSender& operator=(InboundSender&& other) noexcept;
  InboundSender(const InboundSender&) = delete;
  InboundSender& operator=(const InboundSender&) = delete;
  ~InboundSender() { end(); }

  explicit operator bool() const { return queue_ != nullptr; }
  // Appends `message`; false when the reader has gone.
  bool send(Message message);

 private:
  void end();

  std::shared_ptr<MessageQueue> queue_;
};

struct ChannelEntry {
  struct LocalSide {
    std::uint64_t id;
    Secret<32> channel_key;
  };
  struct RemoteSide {
    std::uint64_t id;
    std::optional<Bytes> capability;
  };

  Key discovery_key{};
  std::optional<LocalSide> local;
  std::optional<RemoteSide> remote;
  // Set once the channel is accepted.
  InboundSender inbound;

  bool connected() const { return local && remote; }
  bool accepted() const { return static_cast<bool>(inbound); }
};

// The keys the channel layer borrows from the handshake's outcome.
inline HandshakeKeys handshake_keys(const HandshakeOutcome& outcome) {
  return HandshakeKeys{outcome.tx_key.span(), outcome.rx_key.span()};
}

class ChannelTable {
 public:
  // `links` are handed to every channel and extension created here;
  // `is_initiator` only labels the debug log lines.
  ChannelTable(ExtensionLinks links, bool is_initiator);

  // Acts on `OpenChannel`: records the local side (lowest free local id from
  // 1), accepts the entry if the peer's `Open` came first (queuing
  // `ChannelOpened` on `events`), and returns the `Open` to append to the
  // frame queue. Fails with "Invalid remote channel capability" (nothing is
  // to be sent then) or "Too many channels".
  Result<ChannelMessage> open_local(const OpenChannel& command,
                                    const HandshakeKeys& keys,
                                    std::deque<ProtocolEvent>& events);

  // Handles one received channel message, queuing `RemoteOpened`,
  // `ChannelOpened` or `ChannelClosed` on `events`. Fails with "Key must be
  // 32 bytes long", a channel id above `kMaxRemoteChannelId`, "Too many
  // channels", "Invalid remote channel capability", "Channel is not open" or
  // "Channel is full"; the message is dropped then and the table goes on.
  Result<void> dispatch(ChannelMessage message, const HandshakeKeys& keys,
                        std::deque<ProtocolEvent>& events);

  // Called for each message taken from the outbound queue before it is
  // written: a `Close` on a local id removes that channel and queues
  // `ChannelClosed`. The message is sent in any case.
  void on_outbound(const ChannelMessage& message,
                   std::deque<ProtocolEvent>& events);

  // The extensions of channel id 0 (the stream level).
  ExtensionRegistry& stream_extensions() { return stream_extensions_; }

  // Inspection, for tests and diagnostics.
  const ChannelEntry* find(const Key& discovery_key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  Result<ChannelEntry*> find_or_create(const Key& discovery_key);
  ChannelEntry* entry_by_remote_id(std::uint64_t id);
  std::uint64_t allocate_local_id(const Key& discovery_key);
  Result<void> accept(ChannelEntry& entry, const HandshakeKeys& keys,
                      std::deque<ProtocolEvent>& events);
  void remove(ChannelEntry& entry, std::deque<ProtocolEvent>& events);

  void dispatch_stream_level(Message message);
  Result<void> dispatch_open(std::uint64_t channel, Open open,
                             const HandshakeKeys& keys,
                             std::deque<ProtocolEvent>& events);
  void dispatch_close(std::uint64_t channel, Close close,
                      std::deque<ProtocolEvent>& events);
  Result<void> forward(std::uint64_t channel, Message message);

  ExtensionLinks links_;
  bool is_initiator_;
  std::shared_ptr<spdlog::logger> log_;
  std::map<Key, ChannelEntry> entries_;
  // Slot i names the entry whose local id is i; slot 0 is the stream level.
  std::vector<std::optional<Key>> local_ids_{1};
  // Sparse: a peer's ids cost memory only for the channels it opened.
  std::map<std::uint64_t, Key> remote_ids_;
  ExtensionRegistry stream_extensions_;
};

}  // namespace karvelo::wire
