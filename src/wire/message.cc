// Encoding and decoding of channel messages: the header varint, the Protocol
// Buffers layouts of types 0 to 10 and the Extension layout of type 15.
#include "wire/message.h"

#include <cstring>
#include <type_traits>

#include "base/buffer_pool.h"
#include "wire/protobuf.h"
#include "wire/varint.h"

namespace karvelo::wire {

using pb::Decoder;
using pb::DecodeStatus;
using pb::WireType;

// Field writers, one per message type, shared by the size counter and the
// writer. Fields go out in ascending order; optional ones only when set.

template <typename S>
void write_fields(const Open& m, S& s) {
  // Written even when the key is empty: a default Open on channel 0 encodes as 00 0a 00, that is
  // header, key of field 1 and length 0.
  s.bytes(1, m.discovery_key);
  if (m.capability) s.bytes(2, *m.capability);
}
template <typename S>
void write_fields(const Options& m, S& s) {
  // A repeated field: each name goes out under its own key, so an empty list adds no bytes and
  // decodes back to an empty list.
  for (const std::string& name : m.extensions) s.string(1, name);
  if (m.ack) s.boolean(2, *m.ack);
}
template <typename S>
void write_fields(const Status& m, S& s) {
  if (m.uploading) s.boolean(1, *m.uploading);
  if (m.downloading) s.boolean(2, *m.downloading);
}
template <typename S>
void write_fields(const Have& m, S& s) {
  s.uint64(1, m.start);
  if (m.length) s.uint64(2, *m.length);
  if (m.bitfield) s.bytes(3, *m.bitfield);
  if (m.ack) s.boolean(4, *m.ack);
}
template <typename S, typename T>
requires std::is_same_v<T, Unhave> || std::is_same_v<T, Want> ||
    std::is_same_v<T, Unwant>
void write_fields(const T& m, S& s) {
  s.uint64(1, m.start);
  if (m.length) s.uint64(2, *m.length);
}
template <typename S>
void write_fields(const Request& m, S& s) {
  s.uint64(1, m.index);
  if (m.bytes) s.uint64(2, *m.bytes);
  if (m.hash) s.boolean(3, *m.hash);
  if (m.nodes) s.uint64(4, *m.nodes);
}
template <typename S>
void write_fields(const Cancel& m, S& s) {
  s.uint64(1, m.index);
  if (m.bytes) s.uint64(2, *m.bytes);
  if (m.hash) s.boolean(3, *m.hash);
}
template <typename S>
void write_fields(const Node& m, S& s) {
  s.uint64(1, m.index);
  s.bytes(2, m.hash);
  s.uint64(3, m.size);
}
template <typename S>
void write_fields(const Data& m, S& s) {
  s.uint64(1, m.index);
  if (m.value) s.bytes(2, *m.value);
  // Each node is a length-prefixed message under key 0x1a. A default Node takes 1a 06 08 00 12 00
  // 18 00, since its three fields go out even when zero or empty.
  for (const Node& node : m.nodes) s.sub_message(3, node);
  if (m.signature) s.bytes(4, *m.signature);
}
template <typename S>
void write_fields(const Close& m, S& s) {
  if (m.discovery_key) s.bytes(1, *m.discovery_key);
}

namespace {

// The low four bits carry the type and the rest the channel: channel 5 with a Want (type 5) gives
// 5 * 16 + 5 = 85. The product is 64-bit, so only channels below 2^60 survive the trip through
// `decode_channel_message`.
std::uint64_t header_of(const ChannelMessage& m) {
  return m.channel * 16 + static_cast<std::uint64_t>(message_type(m.message));
}

// Runs the same `write_fields` overloads as `encode_channel_message_into`, but on a counter, so a
// field added to an overload enters both the size and the bytes. The two must agree, because
// callers allocate by this size.
std::size_t body_size(const Message& message) {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using T = std::decay_t<decltype(m)>;
        // Extension has no `write_fields` overload; `if constexpr` keeps the other branch from
        // being instantiated for it.
        if constexpr (std::is_same_v<T, Extension>) {
          return varint_size(m.id) + m.message.size();
        } else {
          pb::SizeCounter counter;
          write_fields(m, counter);
          return counter.size();
        }
      },
      message);
}

// Field readers for optional fields: a present field is set, even to zero.
DecodeStatus read_opt(Decoder& d, WireType wt, std::optional<Bytes>& out) {
  // The decoder reads through a reference, so the optional must hold a value first. A field that
  // occurs again reuses the value already there. A failed read leaves the optional set, which has
  // no effect because `decode_protobuf` then drops the whole message.
  if (!out) out.emplace();
  return d.bytes(wt, *out);
}
DecodeStatus read_opt(Decoder& d, WireType wt,
                      std::optional<std::uint64_t>& out) {
  if (!out) out.emplace(0);
  return d.uint64(wt, *out);
}
DecodeStatus read_opt(Decoder& d, WireType wt, std::optional<bool>& out) {
  if (!out) out.emplace(false);
  return d.boolean(wt, *out);
}
DecodeStatus read_one(Decoder& d, WireType wt, Bytes& out) {
  return d.bytes(wt, out);
}
DecodeStatus read_one(Decoder& d, WireType wt, std::uint64_t& out) {
  return d.uint64(wt, out);
}

// Reads field `tag` into `m`: each message type lists its fields as
// (number, name, reader) in one place.
struct FieldReader {
  // Borrowed from `decode_protobuf`; every read moves this one decoder forward, so a field must be
  // consumed exactly once.
  Decoder& d;
  std::uint32_t tag;
  WireType wt;
  int depth;
  const char* message;
  // Two layers: the outer optional is empty until a field number matches, and the inner status is
  // empty on success and holds the error otherwise. A matched field that was read well is
  // therefore a set `result` with an empty status inside.
  std::optional<DecodeStatus> result;

  template <typename T>
  FieldReader& one(std::uint32_t number, const char* name, T& out) {
    // After a match the remaining calls of the chain fall through, so one key reads one value at
    // most.
    if (!result && tag == number) {
      // Adds the place to an error, as in "Have.start: invalid varint"; a successful status stays
      // empty.
      result = pb::in(read_one(d, wt, out), message, name);
    }
    return *this;
  }
  template <typename T>
  FieldReader& opt(std::uint32_t number, const char* name, T& out) {
    if (!result && tag == number) {
      result = pb::in(read_opt(d, wt, out), message, name);
    }
    return *this;
  }
  DecodeStatus done() {
    // With no match the field is unknown and its value must still be skipped, or the next key
    // would be read from the middle of it. An error from the skip carries no field name.
    if (result) return std::move(*result);
    return d.skip(tag, wt, depth);
  }
};

DecodeStatus read_field(FieldReader r, Open& m) {
  return r.one(1, "discovery_key", m.discovery_key)
      .opt(2, "capability", m.capability)
      .done();
}

DecodeStatus read_field(FieldReader r, Options& m) {
  // Handled outside the chain because each occurrence appends a name instead of setting one value.
  // The name joins the list only if it was read without error.
  if (r.tag == 1) {
    std::string name;
    DecodeStatus s = r.d.string(r.wt, name);
    if (!s) m.extensions.push_back(std::move(name));
    return pb::in(std::move(s), "Options", "extensions");
  }
  return r.opt(2, "ack", m.ack).done();
}

DecodeStatus read_field(FieldReader r, Status& m) {
  return r.opt(1, "uploading", m.uploading)
      .opt(2, "downloading", m.downloading)
      .done();
}

DecodeStatus read_field(FieldReader r, Have& m) {
  return r.one(1, "start", m.start)
      .opt(2, "length", m.length)
      .opt(3, "bitfield", m.bitfield)
      .opt(4, "ack", m.ack)
      .done();
}

template <typename T>
requires std::is_same_v<T, Unhave> || std::is_same_v<T, Want> ||
    std::is_same_v<T, Unwant>
        DecodeStatus read_field(FieldReader r, T& m) {
  return r.one(1, "start", m.start).opt(2, "length", m.length).done();
}

DecodeStatus read_field(FieldReader r, Request& m) {
  return r.one(1, "index", m.index)
      .opt(2, "bytes", m.bytes)
      .opt(3, "hash", m.hash)
      .opt(4, "nodes", m.nodes)
      .done();
}

DecodeStatus read_field(FieldReader r, Cancel& m) {
  return r.one(1, "index", m.index)
      .opt(2, "bytes", m.bytes)
      .opt(3, "hash", m.hash)
      .done();
}

DecodeStatus read_field(FieldReader r, Node& m) {
  return r.one(1, "index", m.index)
      .one(2, "hash", m.hash)
      .one(3, "size", m.size)
      .done();
}

DecodeStatus read_field(FieldReader r, Data& m) {
  // The nested message is read by the same decoder, with the inner tag, wire type and depth handed
  // to the callback. An error inside it is named twice, innermost first: a bad hash gives
  // "Node.hash: Data.nodes: ...", while a bad node length gives just "Data.nodes: ...".
  if (r.tag == 3) {
    Node node;
    DecodeStatus s = r.d.sub_message(
        r.wt, r.depth, [&](std::uint32_t tag, WireType wt, int depth) {
          return read_field(FieldReader{r.d, tag, wt, depth, "Node", {}}, node);
        });
    if (!s) m.nodes.push_back(std::move(node));
    return pb::in(std::move(s), "Data", "nodes");
  }
  return r.one(1, "index", m.index)
      .opt(2, "value", m.value)
      .opt(4, "signature", m.signature)
      .done();
}

DecodeStatus read_field(FieldReader r, Close& m) {
  return r.opt(1, "discovery_key", m.discovery_key).done();
}

const char* type_name(MessageType type) {
  // Indexed by type number, so the order must follow MessageType from 0 to 10. Extension (15) lies
  // outside the table; it is decoded by `decode_extension`, which does not ask for a name.
  static constexpr const char* kNames[] = {
      "Open",   "Options", "Status", "Have", "Unhave", "Want",
      "Unwant", "Request", "Cancel", "Data", "Close"};
  return kNames[static_cast<int>(type)];
}

template <typename T>
Result<Message> decode_protobuf(std::span<const std::uint8_t> rest,
                                MessageType type) {
  // Fields absent from the input keep these defaults, so an empty `rest` decodes to a default
  // message and is no error.
  T m{};
  Decoder d(rest);
  DecodeStatus s = d.message([&](std::uint32_t tag, WireType wt, int depth) {
    return read_field(FieldReader{d, tag, wt, depth, type_name(type), {}}, m);
  });
  if (s) return pb::to_error(*s);
  return Message(std::move(m));
}

Error invalid_data(const char* text) {
  return Error(ErrorKind::kInvalidData, text);
}

Result<Message> decode_extension(std::span<const std::uint8_t> rest) {
  // Tested before the varint so that a missing id gets its own text; an id that is cut short gets
  // the one below.
  if (rest.empty()) return invalid_data("Extension message may not be empty");
  VarintDecoded id = decode_varint(rest);
  if (id.status != VarintStatus::kOk) {
    return invalid_data("Malformed message: invalid extension id");
  }
  Extension ext;
  ext.id = id.value;
  // The reader of the payload gives the buffer back to the pool.
  ext.message = buffer_pool().take(rest.size() - id.length);
  // Sets both content and length, whatever the pooled buffer held. For 00 01 02 03 the id takes
  // one byte and the payload is the last three.
  ext.message.assign(rest.begin() + id.length, rest.end());
  return Message(std::move(ext));
}

Result<Message> decode_body(MessageType type,
                            std::span<const std::uint8_t> rest) {
  switch (type) {
    case MessageType::kOpen:
      return decode_protobuf<Open>(rest, type);
    case MessageType::kOptions:
      return decode_protobuf<Options>(rest, type);
    case MessageType::kStatus:
      return decode_protobuf<Status>(rest, type);
    case MessageType::kHave:
      return decode_protobuf<Have>(rest, type);
    case MessageType::kUnhave:
      return decode_protobuf<Unhave>(rest, type);
    case MessageType::kWant:
      return decode_protobuf<Want>(rest, type);
    case MessageType::kUnwant:
      return decode_protobuf<Unwant>(rest, type);
    case MessageType::kRequest:
      return decode_protobuf<Request>(rest, type);
    case MessageType::kCancel:
      return decode_protobuf<Cancel>(rest, type);
    case MessageType::kData:
      return decode_protobuf<Data>(rest, type);
    case MessageType::kClose:
      return decode_protobuf<Close>(rest, type);
    case MessageType::kExtension:
      return decode_extension(rest);
  }
  // Reached only by a value that is no enumerator; `decode_channel_message` turns away 11 to 14
  // before the cast.
  return invalid_data("Invalid message type");
}

}  // namespace

MessageType message_type(const Message& message) {
  // For the other types the variant index equals the type number, but Extension has index 11 and
  // number 15. Inserting or reordering alternatives would change the numbers on the wire.
  if (std::holds_alternative<Extension>(message))
    return MessageType::kExtension;
  return static_cast<MessageType>(message.index());
}

std::size_t encoded_size(const ChannelMessage& message) {
  return varint_size(header_of(message)) + body_size(message.message);
}

std::size_t encode_channel_message_into(const ChannelMessage& message,
                                        std::uint8_t* out) {
  std::uint8_t* p = out + encode_varint(header_of(message), out);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Extension>) {
          p += encode_varint(m.id, p);
          // An empty vector may return a null `data()`, and memcpy must not be given a null
          // pointer even for a length of zero.
          if (!m.message.empty()) {
            std::memcpy(p, m.message.data(), m.message.size());
          }
          p += m.message.size();
        } else {
          pb::Writer writer(p);
          write_fields(m, writer);
          // The writer advances its own position, so `p` has to be taken back from it for the
          // count returned below.
          p = writer.position();
        }
      },
      message.message);
  return static_cast<std::size_t>(p - out);
}

std::vector<std::uint8_t> encode_channel_message(
    const ChannelMessage& message) {
  std::vector<std::uint8_t> out(encoded_size(message));
  std::size_t n = encode_channel_message_into(message, out.data());
  out.resize(n);
  return out;
}

Result<ChannelMessage> decode_channel_message(
    std::span<const std::uint8_t> body) {
  VarintDecoded header = decode_varint(body);
  if (header.status != VarintStatus::kOk) {
    return invalid_data("Malformed message: invalid header");
  }
  std::uint64_t type = header.value % 16;
  // Checked before the body is looked at, so a bad type is reported even when nothing follows the
  // header.
  if (type > 10 && type < 15) return invalid_data("Invalid message type");
  // The span may be empty here, which is valid for types 0 to 10 but an error for Extension.
  Result<Message> m =
      decode_body(static_cast<MessageType>(type), body.subspan(header.length));
  if (!m.ok()) return std::move(m).error();
  // The inverse of `header_of`: the header bytes f0 01 hold 240, which gives channel 15 and type
  // 0.
  return ChannelMessage{header.value / 16, std::move(*m)};
}

}  // namespace karvelo::wire
