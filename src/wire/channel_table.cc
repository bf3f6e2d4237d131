// Opening, accepting, closing and dispatching channels.
#include "wire/channel_table.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <asio/experimental/channel_error.hpp>

#include "base/log.h"
#include "wire/message_text.h"

namespace karvelo::wire {

// InboundSender

InboundSender& InboundSender::operator=(InboundSender&& other) noexcept {
  // The old queue gets its end marker before it is replaced, or its reader would keep waiting. The
  // self-check stops a self-move from ending the live queue.
  if (this != &other) {
    end();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

// Never waits. False means there is no queue, because the channel was not accepted or has ended,
// or that the queue refused the message.
bool InboundSender::send(Message message) {
  return queue_ && queue_->try_send(std::error_code{}, std::move(message));
}

void InboundSender::end() {
  // A null queue means nothing was accepted or the end was already sent, so a second call adds no
  // second marker.
  if (!queue_) return;
  // An end marker behind the queued messages; lost if the reader has gone.
  (void)queue_->try_send(asio::experimental::error::channel_closed, Message{});
  queue_.reset();
}

// ChannelTable

ChannelTable::ChannelTable(ExtensionLinks links, bool is_initiator)
    : links_(links),
      is_initiator_(is_initiator),
      log_(log::get("wire")),
      stream_extensions_(0, std::move(links)) {}

const ChannelEntry* ChannelTable::find(const Key& discovery_key) const {
  auto it = entries_.find(discovery_key);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<ChannelEntry*> ChannelTable::find_or_create(const Key& discovery_key) {
  auto it = entries_.find(discovery_key);
  // Known channels are looked up before the limit is tested, so they can still be opened from the
  // other end when the table is full.
  if (it != entries_.end()) return &it->second;
  if (entries_.size() >= kMaxChannels) {
    return Error(ErrorKind::kOther, "Too many channels");
  }
  ChannelEntry& entry = entries_[discovery_key];
  entry.discovery_key = discovery_key;
  return &entry;
}

// Resolves in two steps, from the peer's channel id to the discovery key and from there to the
// entry; null if either is missing.
ChannelEntry* ChannelTable::entry_by_remote_id(std::uint64_t id) {
  auto slot = remote_ids_.find(id);
  if (slot == remote_ids_.end()) return nullptr;
  auto it = entries_.find(slot->second);
  return it == entries_.end() ? nullptr : &it->second;
}

// Reuses the lowest freed slot, else appends one. With slots 0, A, empty, C the result is 2; with
// no slot empty, a four-slot table grows and returns 4. Slot 0 must exist and is skipped, because
// channel 0 is the stream level.
std::uint64_t ChannelTable::allocate_local_id(const Key& discovery_key) {
  auto free = std::find(local_ids_.begin() + 1, local_ids_.end(), std::nullopt);
  if (free == local_ids_.end()) {
    local_ids_.emplace_back(discovery_key);
    return local_ids_.size() - 1;
  }
  *free = discovery_key;
  return static_cast<std::uint64_t>(free - local_ids_.begin());
}

// Both `entry.local` and `entry.remote` must be set, as they are dereferenced unchecked. The
// peer's capability is verified before anything is created, so a failure leaves no queue and no
// event.
Result<void> ChannelTable::accept(ChannelEntry& entry,
                                  const HandshakeKeys& keys,
                                  std::deque<ProtocolEvent>& events) {
  Result<void> valid = verify_remote_capability(
      entry.remote->capability, keys, entry.local->channel_key.span());
  if (!valid) return valid;
  auto queue = std::make_shared<MessageQueue>(links_.executor, kUnbounded);
  // Both ends share one queue: the entry keeps the sending side, and the `ProtocolChannel` in the
  // event takes the receiving side.
  entry.inbound = InboundSender(queue);
  events.push_back(ChannelOpened{ProtocolChannel(
      entry.local->id, entry.discovery_key, std::move(queue), links_)});
  return ok();
}

void ChannelTable::remove(ChannelEntry& entry,
                          std::deque<ProtocolEvent>& events) {
  // Copied because erasing the entry destroys the original, while the erase and the event still
  // need the key.
  Key discovery_key = entry.discovery_key;
  if (entry.local) local_ids_[entry.local->id].reset();
  if (entry.remote) {
    auto slot = remote_ids_.find(entry.remote->id);
    // The peer may have reused this id for another channel in a later `Open`; that newer mapping
    // must survive.
    if (slot != remote_ids_.end() && slot->second == discovery_key) {
      remote_ids_.erase(slot);
    }
  }
  // Dropping the entry ends its inbound queue.
  entries_.erase(discovery_key);
  events.push_back(ChannelClosed{discovery_key});
}

// Serves both orders of opening. If the peer's `Open` came first, the channel is accepted here;
// otherwise `dispatch_open` accepts it later. The returned `Open` is for the caller to send.
Result<ChannelMessage> ChannelTable::open_local(
    const OpenChannel& command, const HandshakeKeys& keys,
    std::deque<ProtocolEvent>& events) {
  Key discovery = discovery_key(command.key);
  Result<ChannelEntry*> found = find_or_create(discovery);
  if (!found) return std::move(found).error();
  ChannelEntry& entry = **found;
  // Opening the same key again keeps the local id already assigned instead of taking a second
  // slot.
  if (!entry.local) {
    entry.local = ChannelEntry::LocalSide{allocate_local_id(discovery),
                                          Secret<32>(command.key)};
  }
  if (entry.connected() && !entry.accepted()) {
    Result<void> accepted = accept(entry, keys, events);
    if (!accepted) return std::move(accepted).error();
  }
  Key proof = local_capability(keys, command.key);
  return ChannelMessage{entry.local->id,
                        Open{Bytes(discovery.begin(), discovery.end()),
                             Bytes(proof.begin(), proof.end())}};
}

Result<void> ChannelTable::dispatch(ChannelMessage message,
                                    const HandshakeKeys& keys,
                                    std::deque<ProtocolEvent>& events) {
  // Tested first so the message text is built only when it will be logged.
  if (log_->should_log(spdlog::level::debug)) {
    log_->debug("[{}] recv {} {}", is_initiator_, message.channel,
                message_text(message.message));
  }
  // Channel 0 is handled before the type checks, so an `Open` or `Close` sent on it has no effect
  // on the table.
  if (message.channel == 0) {
    dispatch_stream_level(std::move(message.message));
    return ok();
  }
  if (auto* open = std::get_if<Open>(&message.message)) {
    return dispatch_open(message.channel, std::move(*open), keys, events);
  }
  if (auto* close = std::get_if<Close>(&message.message)) {
    dispatch_close(message.channel, std::move(*close), events);
    return ok();
  }
  return forward(message.channel, std::move(message.message));
}

void ChannelTable::dispatch_stream_level(Message message) {
  if (auto* options = std::get_if<Options>(&message)) {
    stream_extensions_.set_remote_names(std::move(options->extensions));
  } else if (auto* extension = std::get_if<Extension>(&message)) {
    // Stream-level payloads do not pass through `forward`, so they are added to the budget here.
    if (links_.budget) links_.budget->add(extension->message.size());
    stream_extensions_.route(std::move(*extension));
  }
  // Every other message on the stream level means nothing here.
}

Result<void> ChannelTable::dispatch_open(std::uint64_t channel, Open open,
                                         const HandshakeKeys& keys,
                                         std::deque<ProtocolEvent>& events) {
  // Must come before the copy below, which writes into a 32-byte key. Like the id check, it also
  // runs before `find_or_create`, so a rejected `Open` leaves no entry behind.
  if (open.discovery_key.size() != 32) {
    return Error(ErrorKind::kInvalidInput, "Key must be 32 bytes long");
  }
  if (channel > kMaxRemoteChannelId) {
    return Error(ErrorKind::kInvalidData,
                 "Channel id " + std::to_string(channel) +
                     " above max allowed " +
                     std::to_string(kMaxRemoteChannelId));
  }
  Key discovery;
  std::copy(open.discovery_key.begin(), open.discovery_key.end(),
            discovery.begin());
  Result<ChannelEntry*> found = find_or_create(discovery);
  if (!found) return std::move(found).error();
  ChannelEntry& entry = **found;
  // A channel open from both ends stays as it is: a repeated `Open` must not
  // replace the channel its owner is using.
  if (entry.accepted()) return ok();
  // The peer has moved a not yet accepted channel to a new id. If key K was opened on 3 and now on
  // 5, the mapping 3 to K goes and 5 to K is added, unless 3 already names another channel.
  if (entry.remote && entry.remote->id != channel) {
    auto slot = remote_ids_.find(entry.remote->id);
    if (slot != remote_ids_.end() && slot->second == discovery) {
      remote_ids_.erase(slot);
    }
  }
  entry.remote = ChannelEntry::RemoteSide{channel, std::move(open.capability)};
  remote_ids_[channel] = discovery;
  // If this end has opened the channel already, the result is `ChannelOpened` or a capability
  // error. Otherwise the entry waits, and `RemoteOpened` tells the owner that `open_local` would
  // complete it.
  if (entry.connected()) return accept(entry, keys, events);
  events.push_back(RemoteOpened{discovery});
  return ok();
}

void ChannelTable::dispatch_close(std::uint64_t channel, Close close,
                                  std::deque<ProtocolEvent>& events) {
  ChannelEntry* entry = entry_by_remote_id(channel);
  // A `Close` for an id that maps to nothing, such as a repeated one, is ignored.
  if (entry == nullptr) return;
  // The owner sees the `Close` before the end of the sequence; a reader that
  // has gone loses it. The entry goes in any case: the peer has closed it.
  entry->inbound.send(std::move(close));
  remove(*entry, events);
}

// A message for an unmapped id is dropped without error, as can happen after the channel was
// removed. A mapped channel that is not yet open from both ends, or whose queue refuses the
// message, gives an error.
Result<void> ChannelTable::forward(std::uint64_t channel, Message message) {
  ChannelEntry* entry = entry_by_remote_id(channel);
  if (entry == nullptr) return ok();
  if (!entry->accepted()) {
    return Error(ErrorKind::kOther, "Channel is not open");
  }
  // The size is taken here because the message is moved into the queue below.
  std::size_t counted = 0;
  if (auto* extension = std::get_if<Extension>(&message)) {
    counted = extension->message.size();
  }
  // Added before the send, because once queued the payload may be drained and released by the
  // reader's side. A refused send takes the same amount back.
  if (links_.budget) links_.budget->add(counted);
  if (!entry->inbound.send(std::move(message))) {
    if (links_.budget) links_.budget->release(counted);
    return Error(ErrorKind::kOther, "Channel is full");
  }
  return ok();
}

// Sending a `Close` removes the channel on this end without waiting for the peer. Here
// `message.channel` is a local id, while the dispatch methods receive the peer's id.
void ChannelTable::on_outbound(const ChannelMessage& message,
                               std::deque<ProtocolEvent>& events) {
  if (!std::holds_alternative<Close>(message.message)) return;
  // Excludes the stream level and keeps the index within the slots.
  if (message.channel == 0 || message.channel >= local_ids_.size()) return;
  // A reference into `local_ids_`: `remove` resets this very slot, so it must not be read after
  // that call.
  const std::optional<Key>& slot = local_ids_[message.channel];
  if (!slot) return;
  auto it = entries_.find(*slot);
  if (it != entries_.end()) remove(it->second, events);
}

}  // namespace karvelo::wire
