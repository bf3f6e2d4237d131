// The protocol engine of one TCP connection: it owns the socket, runs the
// Noise handshake, switches both directions to the transport cipher, sends a
// keepalive every interval from creation on, reports a silent peer after the
// receive timeout, and yields events and errors as a sequence of items. It
// serves the command queue and the outbound queue once the handshake is done.
// What channel messages mean is the channel layer's; the engine calls it at
// three points: a decoded message, a command, an outbound message.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "wire/channel.h"
#include "wire/inbound_budget.h"
#include "wire/protocol_types.h"
#include "wire/queues.h"

namespace karvelo::wire {

struct ProtocolOptions {
  bool is_initiator = false;
  bool noise = true;
  bool encrypted = true;
  // Named in the payload of this end's authenticated handshake messages
  // (message 2 or 3); the peer's come back in the outcome.
  std::vector<std::string> features = {};
  // How errors about the other end name it ("the sender closed the
  // connection").
  std::string peer_name = "the peer";
};

using CommandQueue =
    asio::experimental::channel<void(std::error_code, ProtocolCommand)>;

// Hands commands to the engine; copies share the queue.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueue> queue)
      : queue_(std::move(queue)) {}
  // Waits while the queue is full; fails with "sending into a closed
  // channel" (broken pipe) once the engine is gone.
  asio::awaitable<Result<void>> send(ProtocolCommand command);

 private:
  std::shared_ptr<CommandQueue> queue_;
};

class PeerProtocol {
 public:
  // Performs no input or output; the timers start now.
  PeerProtocol(asio::ip::tcp::socket socket, ProtocolOptions options,
               ProtocolTiming timing = {});
  PeerProtocol(PeerProtocol&&) noexcept;
  PeerProtocol& operator=(PeerProtocol&&) noexcept;
  // Closes the socket and both queues, answers the control requests it did
  // not carry out, and ends every channel's inbound sequence.
  ~PeerProtocol();

  // The executor of the socket, on which every queue of the engine lives.
  asio::any_io_executor get_executor();

  CommandSender commands();
  // The sending end of the outbound queue (capacity 1), shared by every
  // channel and extension of this connection.
  std::shared_ptr<OutboundQueue> outbound_queue();

  // The next item, or std::nullopt once the sequence has ended: after a
  // final item, or after a control request from the outbound queue ended
  // the connection. The handshake starts at the first call; the connection
  // moves only while a call is awaited.
  asio::awaitable<std::optional<ProtocolItem>> next();

  // The unread payload bytes the engine holds back for; while they exceed
  // the bound the engine does not read from the socket.
  const InboundBudget& inbound_budget() const;

  // The handshake's outcome once established (null before).
  const HandshakeOutcome* outcome() const;

 private:
  class Core;
  std::unique_ptr<Core> core_;
};

}  // namespace karvelo::wire
