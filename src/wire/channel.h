// `ProtocolChannel`: one channel open from both ends, as handed to its owner
// with `ChannelOpened`. It owns the receiving end of the channel's inbound
// message queue and the channel's `ExtensionRegistry`; taking messages from
// it applies the peer's `Options` to extension routing and moves extension
// payloads to their handles. The engine keeps the sending end of the inbound
// queue in the channel table and ends it when the channel is removed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "wire/extension.h"
#include "wire/message.h"
#include "wire/queues.h"

namespace karvelo::wire {

class ProtocolChannel {
 public:
  // `inbound` is the queue the engine fills; `links` carry the executor,
  // the shared outbound queue and the inbound budget.
  ProtocolChannel(std::uint64_t local_id, const Key& discovery_key,
                  std::shared_ptr<MessageQueue> inbound, ExtensionLinks links);
  ProtocolChannel(ProtocolChannel&&) noexcept = default;
  ProtocolChannel& operator=(ProtocolChannel&& other) noexcept;
  ProtocolChannel(const ProtocolChannel&) = delete;
  ProtocolChannel& operator=(const ProtocolChannel&) = delete;
  // Closes the inbound queue (the engine then reports "Channel is full" for
  // later messages), releases the payload bytes still in it, and ends the
  // extension handles' queues.
  ~ProtocolChannel();

  std::uint64_t local_id() const { return local_id_; }
  const Key& discovery_key() const { return discovery_key_; }
  ExtensionRegistry& extensions() { return extensions_; }

  // The next inbound message in arrival order: `Options` replace the remote
  // extension names and are yielded too; `Extension` messages go to their
  // handle and are not yielded. std::nullopt once the sequence has ended
  // (the channel was removed or the engine is gone), and on every later call.
  asio::awaitable<std::optional<Message>> next_message();

  // Queues `message` on this channel, waiting for room in the outbound
  // queue. Fails (kind interrupted) with "Channel error: sending into a
  // closed channel" when the engine is gone.
  asio::awaitable<Result<void>> send(Message message);

  // Registers an extension on this channel; see
  // `ExtensionRegistry::register_extension`.
  asio::awaitable<Result<ExtensionHandle>> register_extension(
      std::string name, bool announce = true);

 private:
  void release_inbound();

  std::uint64_t local_id_;
  Key discovery_key_;
  std::shared_ptr<MessageQueue> inbound_;
  ExtensionLinks links_;
  ExtensionRegistry extensions_;
  bool ended_ = false;
};

}  // namespace karvelo::wire
