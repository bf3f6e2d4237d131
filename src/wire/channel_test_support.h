// Test support for the channel layer: one end of a connection without a
// socket (a channel table with its handshake keys, event queue, outbound
// queue and budget), and a helper that drives one coroutine on an
// io_context to completion within bounded time.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/run_task.h"
#include "wire/channel_table.h"
#include "wire/message.h"
#include "wire/varint.h"

namespace karvelo::wire::testing {

using ::karvelo::testing::run_until;

inline Key key_of(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

// Passes a message through the codec, as the wire would.
inline ChannelMessage over_wire(const ChannelMessage& message) {
  Result<ChannelMessage> decoded =
      decode_channel_message(encode_channel_message(message));
  return std::move(*decoded);
}

// A message frame as written before encryption: length varint, then body.
inline std::vector<std::uint8_t> framed(const ChannelMessage& message) {
  std::vector<std::uint8_t> body = encode_channel_message(message);
  std::vector<std::uint8_t> frame;
  append_varint(frame, body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// One end of a connection. Two ends whose tx and rx keys are swapped act as
// the two sides of one connection.
struct End {
  End(asio::io_context& io, bool is_initiator, Key tx_key, Key rx_key)
      : outbound(std::make_shared<OutboundQueue>(io.get_executor(), 64)),
        budget(std::make_shared<InboundBudget>(io.get_executor())),
        table(ExtensionLinks{io.get_executor(), outbound, budget},
              is_initiator),
        tx(tx_key),
        rx(rx_key) {}

  HandshakeKeys keys() const { return HandshakeKeys{tx, rx}; }
  Result<ChannelMessage> open(const Key& channel_key) {
    return table.open_local(OpenChannel{channel_key}, keys(), events);
  }
  Result<void> receive(const ChannelMessage& message) {
    return table.dispatch(over_wire(message), keys(), events);
  }
  // The next message the channels queued for sending, if any.
  std::optional<OutboundItem> take_outbound() {
    std::optional<OutboundItem> item;
    (void)outbound->try_receive([&](std::error_code ec, OutboundItem value) {
      if (!ec) item = std::move(value);
    });
    return item;
  }
  // Plays the engine's part for the request a large message sends ahead of
  // itself: takes the next outbound item and, when it is that request,
  // answers it. Whether it was.
  bool answer_reached() {
    std::optional<OutboundItem> item = take_outbound();
    auto* request = item ? std::get_if<ControlRequest>(&*item) : nullptr;
    if (!request || request->kind != ControlRequest::Kind::kReached) {
      return false;
    }
    return request->done->try_send(std::error_code{}, true);
  }
  std::optional<ProtocolEvent> pop_event() {
    if (events.empty()) return std::nullopt;
    ProtocolEvent event = std::move(events.front());
    events.pop_front();
    return event;
  }
  // The channel of the next event, which must be `ChannelOpened`.
  std::optional<ProtocolChannel> pop_channel() {
    std::optional<ProtocolEvent> event = pop_event();
    if (!event || !std::holds_alternative<ChannelOpened>(*event)) {
      return std::nullopt;
    }
    return std::move(std::get<ChannelOpened>(*event).channel);
  }

  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<InboundBudget> budget;
  ChannelTable table;
  Key tx;
  Key rx;
  std::deque<ProtocolEvent> events;
};

}  // namespace karvelo::wire::testing
