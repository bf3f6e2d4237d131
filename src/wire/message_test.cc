// Tests of the channel message codec: layouts on the wire, round trips,
// Protocol Buffers reading rules and every decoding error.
#include "wire/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karvelo::wire {
namespace {

// Takes ints so that callers can pass characters and sums such as `0x10 + type`; a list of bytes
// would reject the latter as narrowing.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes filled(std::size_t n, int value) {
  // The parentheses matter: with braces this would be a list of two bytes instead of `n` copies of
  // one.
  return Bytes(n, static_cast<std::uint8_t>(value));
}

// The bodies hold nothing but a header, which suffices because absent fields take defaults. In the
// second case f0 01 is 0x70 + 128 = 240, or 15 * 16 + 0, so the channel needs a second varint
// byte.
TEST(MessageTest, HeaderNamesChannelAndType) {
  struct Case {
    const char* name;
    Bytes body;
    std::uint64_t channel;
    MessageType type;
  } cases[] = {
      {"one byte", bytes({0x11}), 1, MessageType::kOptions},
      {"two bytes", bytes({0xf0, 0x01}), 15, MessageType::kOpen},
      {"stream level", bytes({0x02}), 0, MessageType::kStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChannelMessage> m = decode_channel_message(c.body);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->channel, c.channel);
    EXPECT_EQ(message_type(m->message), c.type);
  }
}

TEST(MessageTest, ProgramMessagesHaveTheirByteLayout) {
  Bytes key = filled(32, 0xaa), cap = filled(32, 0xbb);
  // Header 0x10 is channel 1, type 0; 0x0a and 0x12 are the keys of fields 1 and 2 with wire type
  // 2, and 0x20 is the length 32. That makes 1 + 2 + 32 + 2 + 32 = 69 bytes.
  Bytes open = encode_channel_message({1, Open{key, cap}});
  EXPECT_EQ(open, concat(concat(bytes({0x10, 0x0a, 0x20}), key),
                         concat(bytes({0x12, 0x20}), cap)));
  EXPECT_EQ(open.size(), 69u);  // 70 on the wire with the length prefix

  // The unset `ack` leaves no trace; 0x07 is the length of the name.
  Bytes options = encode_channel_message({1, Options{{"karvelo"}, {}}});
  EXPECT_EQ(options,
            bytes({0x11, 0x0a, 0x07, 'k', 'a', 'r', 'v', 'e', 'l', 'o'}));

  // 0x1f is 1 * 16 + 15. The payload follows the id without a length, since it runs to the end of
  // the body.
  Bytes ext = encode_channel_message({1, Extension{0, bytes({1, 2, 3})}});
  EXPECT_EQ(ext, bytes({0x1f, 0x00, 1, 2, 3}));
}

TEST(MessageTest, AlwaysFieldsAreWrittenWhenZero) {
  EXPECT_EQ(encode_channel_message({0, Have{}}), bytes({0x03, 0x08, 0x00}));
  EXPECT_EQ(encode_channel_message({0, Open{}}), bytes({0x00, 0x0a, 0x00}));
  // The node's key 0x1a is followed by length 6: two bytes for each of its three fields. The unset
  // value and signature add nothing.
  EXPECT_EQ(encode_channel_message({0, Data{0, {}, {Node{}}, {}}}),
            bytes({0x09, 0x08, 0x00, 0x1a, 0x06, 0x08, 0x00, 0x12, 0x00, 0x18,
                   0x00}));
  // With only optional fields, and none set, the header is the whole message: 2 * 16 + 2 = 0x22
  // here and 2 * 16 + 10 = 0x2a below.
  EXPECT_EQ(encode_channel_message({2, Status{}}), bytes({0x22}));
  EXPECT_EQ(encode_channel_message({2, Close{}}), bytes({0x2a}));
}

// Shared by the round-trip and truncation tests, so a sample added here is run through both. The
// samples mix set and unset optionals, a set `false` that must not come back as unset, empty lists
// and payloads, the largest 64-bit value and a channel whose header needs several bytes.
std::vector<ChannelMessage> samples() {
  return {
      {1, Open{filled(32, 1), filled(32, 2)}},
      {1, Open{filled(32, 1), {}}},
      {1, Options{{"a", "karvelo", "ü"}, true}},
      {0, Options{{}, false}},
      {3, Status{true, false}},
      {3, Status{{}, true}},
      {4, Have{7, 300, bytes({1, 2}), false}},
      {4, Have{0, {}, {}, {}}},
      {5, Unhave{1, 2}},
      {5, Want{1 << 20, {}}},
      {5, Unwant{~0ull, ~0ull}},
      {6, Request{1, 2, true, 4}},
      {6, Cancel{1, {}, false}},
      {7, Data{9,
               bytes({5, 6}),
               {Node{1, bytes({7}), 3}, Node{2, {}, 0}},
               filled(64, 9)}},
      {7, Data{0, {}, {}, {}}},
      {8, Close{filled(32, 3)}},
      {8, Close{}},
      {9, Extension{0, {}}},
      {1ull << 40, Extension{300, filled(1000, 4)}},
  };
}

TEST(MessageTest, EveryTypeRoundTrips) {
  for (const ChannelMessage& m : samples()) {
    SCOPED_TRACE(::testing::PrintToString(encode_channel_message(m)));
    Bytes body = encode_channel_message(m);
    // Compares the size counter with the writer; callers of `encode_channel_message_into` allocate
    // by that size.
    EXPECT_EQ(body.size(), encoded_size(m));
    Result<ChannelMessage> back = decode_channel_message(body);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == m);
  }
}

TEST(MessageTest, EveryTruncatedBodyIsHandled) {
  for (const ChannelMessage& m : samples()) {
    Bytes body = encode_channel_message(m);
    // Starts at the empty body, where even the header is missing, and stops one byte short of the
    // full one, which the round-trip test covers.
    for (std::size_t n = 0; n < body.size(); ++n) {
      SCOPED_TRACE(n);
      Result<ChannelMessage> r =
          decode_channel_message(std::span(body.data(), n));
      // A prefix decodes only when it ends between fields or inside an
      // Extension payload; otherwise it fails as invalid data.
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
      }
    }
  }
}

TEST(MessageTest, TruncatedNodeNamesTheNesting) {
  // The node takes 2 + 34 + 2 = 38 bytes. Cutting 5 removes the size field and the last 3 bytes of
  // the hash, leaving 33. The length 38 is refused before any field of the node is read, so the
  // error names Data.nodes but not Node.hash.
  Bytes body =
      encode_channel_message({1, Data{1, {}, {Node{1, filled(32, 7), 2}}, {}}});
  // Cut inside the node's hash: the node's own length runs past the body.
  Result<ChannelMessage> r =
      decode_channel_message(std::span(body.data(), body.size() - 5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to decode Protobuf message: Data.nodes: buffer underflow");
}

TEST(MessageTest, FieldsInAnyOrderAndUnknownFieldsSkipped) {
  // Request: nodes(4)=5, unknown varint 9, index(1)=3, unknown fixed64 10,
  // unknown fixed32 11, unknown bytes 12, group 13 holding a varint,
  // hash(3)=true, index again (last wins).
  Bytes body = bytes({0x17, 0x20, 0x05, 0x48, 0x96, 0x01, 0x08, 0x03, 0x51,
                      1,    2,    3,    4,    5,    6,    7,    8,    0x5d,
                      1,    2,    3,    4,    0x62, 0x02, 9,    9,    0x6b,
                      0x08, 0x01, 0x6c, 0x18, 0x01, 0x08, 0x04});
  Result<ChannelMessage> r = decode_channel_message(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->channel, 1u);
  // `bytes` was not sent and stays unset, and the index is 4 from the last field, not the earlier
  // 3. A skip that consumed a wrong number of bytes would put the later fields out of step and
  // fail here.
  EXPECT_TRUE(r->message == Message(Request{4, {}, true, 5}));
}

TEST(MessageTest, EmptyMessagesDecodeToDefaults) {
  // Types 11 to 14 do not exist, and Extension needs at least an id byte, so it is checked on its
  // own after the loop.
  for (int type = 0; type <= 10; ++type) {
    SCOPED_TRACE(type);
    Result<ChannelMessage> r = decode_channel_message(bytes({0x10 + type}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(static_cast<int>(message_type(r->message)), type);
  }
  Result<ChannelMessage> ext = decode_channel_message(bytes({0x1f, 0x00}));
  ASSERT_TRUE(ext.ok());
  EXPECT_TRUE(ext->message == Message(Extension{0, {}}));
}

// Errors in a key carry no field name, as the field is not yet known; errors in the value of a
// known field do. The node cases differ in what is overrun: a hash of 5 bytes with one left passes
// the end of the body and underflows, while a hash of 2 bytes after a node of length 2 fits the
// body but passes the node's end, which is reported for Data.nodes alone.
TEST(MessageTest, MalformedBodiesFailWithTheirText) {
  const std::string pb = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  } cases[] = {
      {"type 11", bytes({0x1b}), "Invalid message type"},
      {"type 14", bytes({0x1e, 0x00}), "Invalid message type"},
      {"empty extension", bytes({0x1f}), "Extension message may not be empty"},
      {"extension id cut", bytes({0x1f, 0x80}),
       "Malformed message: invalid extension id"},
      {"header cut", bytes({0x80}), "Malformed message: invalid header"},
      {"header too long",
       bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       "Malformed message: invalid header"},
      {"key cut", bytes({0x13, 0x88}), pb + "invalid varint"},
      {"value cut", bytes({0x13, 0x08, 0x80}),
       pb + "Have.start: invalid varint"},
      {"wrong wire type", bytes({0x13, 0x0a, 0x00}),
       pb + "Have.start: invalid wire type: LengthDelimited (expected Varint)"},
      {"bytes as varint", bytes({0x10, 0x08, 0x00}),
       pb + "Open.discovery_key: invalid wire type: Varint (expected "
            "LengthDelimited)"},
      {"bytes too long", bytes({0x10, 0x0a, 0x05, 1, 2}),
       pb + "Open.discovery_key: buffer underflow"},
      {"optional bytes too long", bytes({0x10, 0x12, 0x01}),
       pb + "Open.capability: buffer underflow"},
      {"string not utf-8", bytes({0x11, 0x0a, 0x02, 0xc3, 0x28}),
       pb + "Options.extensions: invalid string value: data is not UTF-8 "
            "encoded"},
      {"bool cut", bytes({0x11, 0x10}), pb + "Options.ack: invalid varint"},
      {"node hash cut", bytes({0x19, 0x1a, 0x03, 0x12, 0x05, 0x01}),
       pb + "Node.hash: Data.nodes: buffer underflow"},
      {"node field past its end",
       bytes({0x19, 0x1a, 0x02, 0x12, 0x02, 0x01, 0x02}),
       pb + "Data.nodes: delimited length exceeded"},
      {"node wrong type", bytes({0x19, 0x18, 0x01}),
       pb + "Data.nodes: invalid wire type: Varint (expected LengthDelimited)"},
      {"node index wrong type", bytes({0x19, 0x1a, 0x02, 0x0a, 0x00}),
       pb + "Node.index: Data.nodes: invalid wire type: LengthDelimited "
            "(expected Varint)"},
      {"field number 0", bytes({0x13, 0x00, 0x00}),
       pb + "invalid tag value: 0"},
      {"wire type 6", bytes({0x13, 0x0e}), pb + "invalid wire type value: 6"},
      {"key above 32 bits", bytes({0x13, 0x80, 0x80, 0x80, 0x80, 0x10}),
       pb + "invalid key value: 4294967296"},
      {"unknown bytes too long", bytes({0x13, 0x2a, 0x03, 0x00}),
       pb + "buffer underflow"},
      {"unknown fixed64 cut", bytes({0x13, 0x29, 0x00}),
       pb + "buffer underflow"},
      {"stray end group", bytes({0x13, 0x2c}), pb + "unexpected end group tag"},
      {"mismatched end group", bytes({0x13, 0x2b, 0x34}),
       pb + "unexpected end group tag"},
      {"overlong varint",
       bytes({0x13, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
              0x02}),
       pb + "Have.start: invalid varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChannelMessage> r = decode_channel_message(c.body);
    ASSERT_FALSE(r.ok());
    // The whole text is compared, so a changed message or field name in the `read_field` overloads
    // shows up here.
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
  }
}

TEST(MessageTest, DeeplyNestedGroupsHitTheRecursionLimit) {
  Bytes body = bytes({0x13});
  // The groups are never closed, so the limit has to stop the decoder before the input runs out;
  // otherwise a different error would appear. Field 5 is unknown to Have, which is why the text
  // names no field.
  for (int i = 0; i < 200; ++i) body.push_back(0x2b);  // field 5, start group
  Result<ChannelMessage> r = decode_channel_message(body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to decode Protobuf message: recursion limit reached");
}

}  // namespace
}  // namespace karvelo::wire
