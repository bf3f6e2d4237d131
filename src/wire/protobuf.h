// The small part of Protocol Buffers that the wire messages need: field keys,
// varints, bools, bytes, strings and length-delimited sub-messages, written
// in ascending field order and read in any order with unknown fields skipped.
// Decoding failures carry the nesting of the failing field (innermost first)
// and a description; `to_error` turns them into the user-facing text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/varint.h"

namespace karvelo::wire::pb {

enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// How deep sub-messages and groups may nest.
inline constexpr int kRecursionLimit = 100;

struct DecodeError {
  // (message, field) pairs, innermost first.
  std::vector<std::pair<const char*, const char*>> stack;
  std::string description;

  // Adds the field that contains the failing part.
  DecodeError&& in(const char* message, const char* field) && {
    stack.emplace_back(message, field);
    return std::move(*this);
  }
};

// Success is an empty optional.
using DecodeStatus = std::optional<DecodeError>;

inline DecodeStatus fail(std::string description) {
  return DecodeError{{}, std::move(description)};
}

// Adds a nesting level to a failed status.
inline DecodeStatus in(DecodeStatus s, const char* message, const char* field) {
  if (s) s->stack.emplace_back(message, field);
  return s;
}

// "failed to decode Protobuf message: " with the nesting and description,
// kind invalid data.
Error to_error(const DecodeError& error);

// Reads fields from one buffer. Sub-messages read from the same buffer up to
// their announced end, as the standard decoder does, so a field that runs
// past the end of its sub-message is "delimited length exceeded".
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in)
      : p_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  DecodeStatus varint(std::uint64_t& out);
  DecodeStatus key(std::uint32_t& tag, WireType& wire_type);
  // Skips an unknown field of any wire type.
  DecodeStatus skip(std::uint32_t tag, WireType wire_type, int depth_left);

  DecodeStatus uint64(WireType wire_type, std::uint64_t& out);
  DecodeStatus boolean(WireType wire_type, bool& out);
  DecodeStatus bytes(WireType wire_type, std::vector<std::uint8_t>& out);
  DecodeStatus string(WireType wire_type, std::string& out);

  // Decodes every field of a message that fills the rest of the buffer,
  // calling `field(tag, wire_type, depth_left)` for each.
  template <typename F>
  DecodeStatus message(F&& field, int depth_left = kRecursionLimit) {
    while (p_ != end_) {
      std::uint32_t tag;
      WireType wire_type;
      if (DecodeStatus s = key(tag, wire_type)) return s;
      if (DecodeStatus s = field(tag, wire_type, depth_left)) return s;
    }
    return std::nullopt;
  }

  // Decodes a length-delimited sub-message, calling `field` for each of its
  // fields.
  template <typename F>
  DecodeStatus sub_message(WireType wire_type, int depth_left, F&& field) {
    if (DecodeStatus s = check(wire_type, WireType::kLengthDelimited)) return s;
    if (depth_left <= 0) return fail("recursion limit reached");
    std::uint64_t len;
    if (DecodeStatus s = varint(len)) return s;
    if (len > remaining()) return fail("buffer underflow");
    const std::uint8_t* limit = p_ + len;
    while (p_ < limit) {
      std::uint32_t tag;
      WireType inner;
      if (DecodeStatus s = key(tag, inner)) return s;
      if (DecodeStatus s = field(tag, inner, depth_left - 1)) return s;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return std::nullopt;
  }

 private:
  static DecodeStatus check(WireType actual, WireType expected);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Counts the encoded size of fields.
class SizeCounter {
 public:
  void uint64(std::uint32_t field, std::uint64_t value) {
    n_ += varint_size(field << 3) + varint_size(value);
  }
  void boolean(std::uint32_t field, bool) { n_ += varint_size(field << 3) + 1; }
  void bytes(std::uint32_t field, std::span<const std::uint8_t> value) {
    n_ +=
        varint_size(field << 3 | 2) + varint_size(value.size()) + value.size();
  }
  void string(std::uint32_t field, const std::string& value) {
    bytes(field,
          {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  // `write_fields(const T&, Sink&)` must be found for the sub-message.
  template <typename T>
  void sub_message(std::uint32_t field, const T& value) {
    SizeCounter inner;
    write_fields(value, inner);
    n_ +=
        varint_size(field << 3 | 2) + varint_size(inner.size()) + inner.size();
  }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Writes fields at a position that has room for them.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : p_(out) {}
  void uint64(std::uint32_t field, std::uint64_t value) {
    put(field << 3);
    put(value);
  }
  void boolean(std::uint32_t field, bool value) {
    put(field << 3);
    *p_++ = value ? 1 : 0;
  }
  void bytes(std::uint32_t field, std::span<const std::uint8_t> value);
  void string(std::uint32_t field, const std::string& value) {
    bytes(field,
          {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  template <typename T>
  void sub_message(std::uint32_t field, const T& value) {
    SizeCounter inner;
    write_fields(value, inner);
    put(field << 3 | 2);
    put(inner.size());
    write_fields(value, *this);
  }
  std::uint8_t* position() const { return p_; }

 private:
  void put(std::uint64_t v) { p_ += encode_varint(v, p_); }
  std::uint8_t* p_;
};

}  // namespace karvelo::wire::pb
