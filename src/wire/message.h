// The channel messages that travel in message frames once the handshake is
// done: the header varint (channel id * 16 + type), the twelve message types
// as plain structs, and their encoder and decoder. Protocol Buffers fields
// are written in ascending order; optional fields are `std::optional` and
// are written only when set. What the messages mean for channels is left to
// the channel layer; the frame length limit is the frame layer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace karvelo::wire {

using Bytes = std::vector<std::uint8_t>;

// The message type numbers of the header; 11 to 14 do not exist.
enum class MessageType : std::uint8_t {
  kOpen = 0,
  kOptions = 1,
  kStatus = 2,
  kHave = 3,
  kUnhave = 4,
  kWant = 5,
  kUnwant = 6,
  kRequest = 7,
  kCancel = 8,
  kData = 9,
  kClose = 10,
  kExtension = 15,
};

struct Open {
  Bytes discovery_key;
  std::optional<Bytes> capability;
  bool operator==(const Open&) const = default;
};

struct Options {
  std::vector<std::string> extensions;
  std::optional<bool> ack;
  bool operator==(const Options&) const = default;
};

struct Status {
  std::optional<bool> uploading;
  std::optional<bool> downloading;
  bool operator==(const Status&) const = default;
};

struct Have {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> length;
  std::optional<Bytes> bitfield;
  std::optional<bool> ack;
  bool operator==(const Have&) const = default;
};

struct Unhave {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> length;
  bool operator==(const Unhave&) const = default;
};

struct Want {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> length;
  bool operator==(const Want&) const = default;
};

struct Unwant {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> length;
  bool operator==(const Unwant&) const = default;
};

struct Request {
  std::uint64_t index = 0;
  std::optional<std::uint64_t> bytes;
  std::optional<bool> hash;
  std::optional<std::uint64_t> nodes;
  bool operator==(const Request&) const = default;
};

struct Cancel {
  std::uint64_t index = 0;
  std::optional<std::uint64_t> bytes;
  std::optional<bool> hash;
  bool operator==(const Cancel&) const = default;
};

// A Merkle tree node inside `Data`; all three fields are always written.
struct Node {
  std::uint64_t index = 0;
  Bytes hash;
  std::uint64_t size = 0;
  bool operator==(const Node&) const = default;
};

struct Data {
  std::uint64_t index = 0;
  std::optional<Bytes> value;
  std::vector<Node> nodes;
  std::optional<Bytes> signature;
  bool operator==(const Data&) const = default;
};

struct Close {
  std::optional<Bytes> discovery_key;
  bool operator==(const Close&) const = default;
};

// Not a Protocol Buffers message: the id varint, then every remaining byte
// as the payload.
struct Extension {
  std::uint64_t id = 0;
  Bytes message;
  bool operator==(const Extension&) const = default;
};

// The alternatives are in type-number order (Extension, type 15, last).
using Message = std::variant<Open, Options, Status, Have, Unhave, Want, Unwant,
                             Request, Cancel, Data, Close, Extension>;

struct ChannelMessage {
  // 0 addresses the stream itself, not a channel.
  std::uint64_t channel = 0;
  Message message;
  bool operator==(const ChannelMessage&) const = default;
};

// The type number of a message.
MessageType message_type(const Message& message);

// The size of the encoded channel message (header plus message).
std::size_t encoded_size(const ChannelMessage& message);

// Writes the channel message at `out`, which must have room for
// `encoded_size(message)` bytes; returns the count written.
std::size_t encode_channel_message_into(const ChannelMessage& message,
                                        std::uint8_t* out);

// The bytes of the channel message. No size limit is applied here.
std::vector<std::uint8_t> encode_channel_message(const ChannelMessage& message);

// Decodes the body of a message frame. Fails (kind invalid data) with
// "Invalid message type", "Extension message may not be empty", a malformed
// header or extension id, or "failed to decode Protobuf message: ..." with
// the nesting of the failing field, innermost first.
Result<ChannelMessage> decode_channel_message(
    std::span<const std::uint8_t> body);

}  // namespace karvelo::wire
