// The channel's inbound sequence with its extension routing, and sending.
#include "wire/channel.h"

#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace karvelo::wire {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// `links` is copied into links_ before it is moved into extensions_. Members are initialised in
// the order the class declares them, so links_ must stay declared ahead of extensions_.
ProtocolChannel::ProtocolChannel(std::uint64_t local_id,
                                 const Key& discovery_key,
                                 std::shared_ptr<MessageQueue> inbound,
                                 ExtensionLinks links)
    : local_id_(local_id),
      discovery_key_(discovery_key),
      inbound_(std::move(inbound)),
      links_(links),
      extensions_(local_id, std::move(links)) {}

ProtocolChannel& ProtocolChannel::operator=(ProtocolChannel&& other) noexcept {
  if (this != &other) {
    // The old queue is drained and closed while links_ still holds the budget its bytes were
    // counted against. The self-assignment check keeps a channel from closing its own queue.
    release_inbound();
    local_id_ = other.local_id_;
    discovery_key_ = other.discovery_key_;
    inbound_ = std::move(other.inbound_);
    links_ = std::move(other.links_);
    extensions_ = std::move(other.extensions_);
    ended_ = other.ended_;
  }
  return *this;
}

ProtocolChannel::~ProtocolChannel() { release_inbound(); }

// Does nothing on a moved-from channel, whose inbound_ is null, so its destructor leaves the queue
// to the new owner.
void ProtocolChannel::release_inbound() {
  if (!inbound_) return;
  std::size_t unread = 0;
  while (inbound_->try_receive([&](std::error_code, Message message) {
    if (auto* extension = std::get_if<Extension>(&message)) {
      // Only extension payloads count: unread ones of 10 and 20 bytes beside an `Options` release
      // 30.
      unread += extension->message.size();
    }
  })) {
  }
  inbound_->close();
  if (links_.budget) links_.budget->release(unread);
  inbound_.reset();
}

asio::awaitable<std::optional<Message>> ProtocolChannel::next_message() {
  while (!ended_ && inbound_) {
    auto [ec, message] = co_await take_next<Message>(*inbound_);
    if (ec) {
      // Makes the end permanent, so later calls return without touching the queue.
      ended_ = true;
      break;
    }
    if (auto* extension = std::get_if<Extension>(&message)) {
      extensions_.route(std::move(*extension));
      continue;
    }
    if (auto* options = std::get_if<Options>(&message)) {
      // Done before the message is moved out, since `options` points into it, and before the next
      // message is taken, so later extension messages are routed by the new names.
      extensions_.set_remote_names(options->extensions);
    }
    co_return std::move(message);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<void>> ProtocolChannel::send(Message message) {
  // A named item (the co_await rule in CONTRIBUTING.md).
  OutboundItem item = ChannelMessage{local_id_, std::move(message)};
  bool queued = co_await push_outbound(links_, item);
  if (!queued) co_return closed_outbound_error();
  co_return ok();
}

asio::awaitable<Result<ExtensionHandle>> ProtocolChannel::register_extension(
    std::string name, bool announce) {
  // Not a coroutine itself: it passes on the registry's awaitable for the caller to await.
  return extensions_.register_extension(std::move(name), announce);
}

}  // namespace karvelo::wire
