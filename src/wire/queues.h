// The queues through which the protocol engine meets the tasks that own its
// channels and extensions. The engine owns the receiving end of the outbound
// queue and closes it when it goes away; channels and extension handles
// share the sending end. Inbound queues are filled by the engine (channel
// messages) and by the channel's owner (extension payloads).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include "wire/message.h"

namespace karvelo::wire {

using Key = std::array<std::uint8_t, 32>;

// Unbounded capacity, as Asio's channels spell it.
inline constexpr std::size_t kUnbounded =
    std::numeric_limits<std::size_t>::max();
// The outbound queue holds this many messages, and the writer parks one
// more: a producer of many small messages (an archive's headers and its
// data in pieces of 8 KiB) queues a run of them per turn of the event loop
// and the engine takes the run in one go, rather than both ends of the
// queue waking for every message. A message above kSmallMessage is queued
// only once everything before it has left the queue, so the queue holds
// many small messages or one large one, never many large ones.
inline constexpr std::size_t kOutboundCapacity = 64;
inline constexpr std::size_t kSmallMessage = 16 * 1024;
// The engine's command queue.
inline constexpr std::size_t kCommandCapacity = 1000;

// A request that travels through the outbound queue behind every message
// queued before it, so that it acts only once they are on the connection.
struct ControlRequest {
  enum class Kind {
    // Write everything, half-close, wait for the peer to close (while it
    // still speaks); then end.
    kDeliverAndClose,
    // Write everything and wait until the peer's TCP stack has acknowledged
    // every byte (for a peer that never closes by itself); then end. Gives
    // up after one receive timeout in which no further byte was
    // acknowledged.
    kDeliverAcknowledged,
    // Write everything, then discard what still arrives until the peer
    // closes, for at most one receive timeout, without half-closing first:
    // a peer still writing is never cut short. Then end; the peer sees an
    // orderly end, as no byte it sent is left unread.
    kCloseAfterPeer,
    // Drop the connection at once with a reset, which the peer can tell
    // from an orderly end; then end.
    kAbort,
    // Nothing but an answer, given as soon as the engine takes the request
    // from the queue: every item queued before it has then left the queue.
    kReached,
  };
  // Carries whether the request was carried out.
  using Done = asio::experimental::channel<void(std::error_code, bool)>;

  Kind kind;
  // Completed by the engine when the request has been carried out (or with
  // an error code if it could not be).
  std::shared_ptr<Done> done;
};

using OutboundItem = std::variant<ChannelMessage, ControlRequest>;
using OutboundQueue =
    asio::experimental::channel<void(std::error_code, OutboundItem)>;
using MessageQueue =
    asio::experimental::channel<void(std::error_code, Message)>;
using PayloadQueue = asio::experimental::channel<void(
    std::error_code, std::vector<std::uint8_t>)>;

// The next value of `queue` and the queue's error (closed or cancelled):
// taken at once when one is queued, so that only an empty queue costs a
// trip through the event loop.
template <typename T, typename Queue>
asio::awaitable<std::tuple<std::error_code, T>> take_next(Queue& queue) {
  std::tuple<std::error_code, T> taken;
  if (queue.try_receive([&](std::error_code ec, T value) {
        taken = {ec, std::move(value)};
      })) {
    co_return taken;
  }
  co_return co_await queue.async_receive(
      asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace karvelo::wire
