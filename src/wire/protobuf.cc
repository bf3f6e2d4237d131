// Field-level reading and writing of Protocol Buffers for the wire messages.
#include "wire/protobuf.h"

#include <cstring>

namespace karvelo::wire::pb {
namespace {

const char* wire_type_name(WireType t) {
  switch (t) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    // Only the second byte's range depends on the lead byte. After 0xe0 it starts at 0xa0, because
    // lower values would be overlong. After 0xed it stops at 0x9f, just before the surrogates at
    // U+D800. 0xf0 and 0xf4 likewise bound four-byte forms to U+10000 through U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // i + n is the index of the last byte needed, so a sequence cut off by the end fails before
    // any read past it: 0xe2 0x82 alone gives 0 + 2 >= 2.
    if (i + n >= s.size()) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

Error to_error(const DecodeError& error) {
  std::string text = "failed to decode Protobuf message: ";
  // Entries are printed in stack order, so the innermost field comes first: (A, x) then (B, y)
  // gives "A.x: B.y: " before the description.
  for (const auto& [message, field] : error.stack) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += error.description;
  return Error(ErrorKind::kInvalidData, std::move(text));
}

DecodeStatus Decoder::check(WireType actual, WireType expected) {
  if (actual == expected) return std::nullopt;
  return fail(std::string("invalid wire type: ") + wire_type_name(actual) +
              " (expected " + wire_type_name(expected) + ")");
}

DecodeStatus Decoder::varint(std::uint64_t& out) {
  VarintDecoded d = decode_varint({p_, remaining()});
  // Truncated and overflowing input give the same error, and both leave p_ and out unchanged.
  if (d.status != VarintStatus::kOk) return fail("invalid varint");
  out = d.value;
  p_ += d.length;
  return std::nullopt;
}

DecodeStatus Decoder::key(std::uint32_t& tag, WireType& wire_type) {
  std::uint64_t k;
  if (DecodeStatus s = varint(k)) return s;
  // A key must fit 32 bits, which keeps the tag within 29 bits after the shift. Key 26, for
  // example, splits into wire type 2 and tag 3.
  if (k > 0xffffffffu) return fail("invalid key value: " + std::to_string(k));
  std::uint64_t wt = k & 7;
  if (wt > 5) return fail("invalid wire type value: " + std::to_string(wt));
  tag = static_cast<std::uint32_t>(k >> 3);
  if (tag == 0) return fail("invalid tag value: 0");
  wire_type = static_cast<WireType>(wt);
  return std::nullopt;
}

DecodeStatus Decoder::skip(std::uint32_t tag, WireType wire_type,
                           int depth_left) {
  // Every skipped field needs a level, even a scalar: a group entered with depth_left 1 may end at
  // once, but its first inner field fails here.
  if (depth_left <= 0) return fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (wire_type) {
    case WireType::kVarint:
      if (DecodeStatus s = varint(len)) return s;
      // len held the varint's value, not a byte count. The varint is already consumed, so the
      // shared advance below must move by zero.
      len = 0;
      break;
    case WireType::kThirtyTwoBit:
      len = 4;
      break;
    case WireType::kSixtyFourBit:
      len = 8;
      break;
    case WireType::kLengthDelimited:
      if (DecodeStatus s = varint(len)) return s;
      break;
    case WireType::kStartGroup:
      for (;;) {
        std::uint32_t inner_tag;
        WireType inner;
        if (DecodeStatus s = key(inner_tag, inner)) return s;
        if (inner == WireType::kEndGroup) {
          // Nested groups consume their own end keys in the recursive call, so an end key seen
          // here must carry this group's tag.
          if (inner_tag != tag) return fail("unexpected end group tag");
          break;
        }
        if (DecodeStatus s = skip(inner_tag, inner, depth_left - 1)) return s;
      }
      break;
    case WireType::kEndGroup:
      return fail("unexpected end group tag");
  }
  // Comparing lengths avoids forming a pointer beyond the buffer when len is huge.
  if (len > remaining()) return fail("buffer underflow");
  p_ += len;
  return std::nullopt;
}

DecodeStatus Decoder::uint64(WireType wire_type, std::uint64_t& out) {
  if (DecodeStatus s = check(wire_type, WireType::kVarint)) return s;
  return varint(out);
}

DecodeStatus Decoder::boolean(WireType wire_type, bool& out) {
  std::uint64_t v;
  if (DecodeStatus s = uint64(wire_type, v)) return s;
  // Any nonzero varint counts as true, so 2 does as well as 1.
  out = v != 0;
  return std::nullopt;
}

DecodeStatus Decoder::bytes(WireType wire_type,
                            std::vector<std::uint8_t>& out) {
  if (DecodeStatus s = check(wire_type, WireType::kLengthDelimited)) return s;
  std::uint64_t len;
  if (DecodeStatus s = varint(len)) return s;
  // Checked before the copy, so a false length cannot trigger a large allocation. The bound is the
  // whole buffer; sub_message detects a field that overruns its own message.
  if (len > remaining()) return fail("buffer underflow");
  out.assign(p_, p_ + len);
  p_ += len;
  return std::nullopt;
}

DecodeStatus Decoder::string(WireType wire_type, std::string& out) {
  if (DecodeStatus s = check(wire_type, WireType::kLengthDelimited)) return s;
  std::uint64_t len;
  if (DecodeStatus s = varint(len)) return s;
  if (len > remaining()) return fail("buffer underflow");
  // Validation comes before the assignment, so out keeps its old content on failure.
  if (!is_utf8({p_, static_cast<std::size_t>(len)})) {
    return fail("invalid string value: data is not UTF-8 encoded");
  }
  out.assign(reinterpret_cast<const char*>(p_), len);
  p_ += len;
  return std::nullopt;
}

void Writer::bytes(std::uint32_t field, std::span<const std::uint8_t> value) {
  // Must produce exactly the bytes SizeCounter::bytes counts, since Writer has no bound of its
  // own. Field 3 gives key 26, a single byte.
  put(field << 3 | 2);
  put(value.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!value.empty()) std::memcpy(p_, value.data(), value.size());
  p_ += value.size();
}

}  // namespace karvelo::wire::pb
