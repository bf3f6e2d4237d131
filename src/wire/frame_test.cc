// Tests of the frame reader and writer and the transport cipher, driven
// through their buffers without sockets.
#include "wire/frame.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "wire/limits.h"
#include "wire/varint.h"

namespace karvelo::wire {
namespace {

// Byte i is `seed + i`, cut to eight bits: seed 1 gives 1 to 32. The same seed gives the same key
// each time, which is what lets separately built ciphers match.
std::array<std::uint8_t, 32> test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = seed + i;
  return k;
}
std::array<std::uint8_t, 24> test_nonce(std::uint8_t seed) {
  std::array<std::uint8_t, 24> n;
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = seed * 3 + i;
  return n;
}
// Each call returns a new cipher at the start of its keystream. A test can therefore hand one to
// the writer or reader and use a second one of the same seed to compute the expected bytes; the
// two share no position.
TransportCipher test_cipher(std::uint8_t seed) {
  return TransportCipher(test_key(seed), test_nonce(seed));
}

// Builds the expected wire form without `FrameWriter`, so the writer is checked against something
// other than itself. A body of 70 bytes gives 71, since lengths up to 127 take one prefix byte; an
// empty body gives the single byte 0x00, a keepalive.
Bytes frame_of(const Bytes& body) {
  Bytes out;
  append_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Feeds `bytes` in pieces of `piece` bytes and collects every frame body
// (raw) or message, in order.
struct Collected {
  std::vector<Bytes> raw;
  std::vector<ChannelMessage> messages;
  std::vector<std::string> errors;
};

// Calls `next()` until the reader asks for more bytes. A message that fails to decode is recorded
// and the loop goes on, because its frame is already consumed.
void drain(FrameReader& reader, Collected& out) {
  for (;;) {
    FrameReader::Next next = reader.next();
    if (std::holds_alternative<FrameReader::NeedBytes>(next)) return;
    if (auto* raw = std::get_if<FrameReader::RawFrame>(&next)) {
      // The body is copied because its span points into the reader's buffer and ends with the
      // following `next()`.
      out.raw.emplace_back(raw->body.begin(), raw->body.end());
    } else if (auto* m = std::get_if<ChannelMessage>(&next)) {
      out.messages.push_back(std::move(*m));
    } else {
      out.errors.push_back(std::get<Error>(next).message());
      // An over-long prefix is not consumed, so a broken reader makes no further progress and the
      // loop would not end by itself.
      if (reader.broken()) return;
    }
  }
}

// Goes through the cycle the reader expects: `read_space()`, copy, `commit()`, then take out all
// complete frames. A failed assertion here returns from this helper only, not from the test that
// called it.
void feed(FrameReader& reader, std::span<const std::uint8_t> bytes,
          std::size_t piece, Collected& out) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::span<std::uint8_t> space = reader.read_space();
    std::size_t n = std::min({piece, space.size(), bytes.size() - at});
    // Space can be empty only while a complete frame waits in a full buffer, and the drain after
    // each commit leaves none waiting. Zero here would otherwise loop forever.
    ASSERT_GT(n, 0u);
    std::memcpy(space.data(), bytes.data() + at, n);
    reader.commit(n);
    at += n;
    drain(reader, out);
  }
}

TEST(TransportCipherTest, KeystreamRunsOnAcrossPiecesAtOddOffsets) {
  Bytes whole(1000);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = i * 7;
  Bytes expected = whole;
  auto key = test_key(1);
  auto nonce = test_nonce(1);
  // The reference is one libsodium call over all 1000 bytes, so it has no piece boundaries that
  // could go wrong.
  crypto_stream_xsalsa20_xor(expected.data(), expected.data(), expected.size(),
                             nonce.data(), key.data());
  // The keystream comes in blocks of 64 bytes. Pieces of 63 and 65 shift the start within a block
  // a little each time, 64 stays aligned, and 127 crosses block borders at changing offsets.
  for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 1000u}) {
    SCOPED_TRACE(piece);
    Bytes data = whole;
    TransportCipher cipher(key, nonce);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      std::size_t n = std::min(piece, data.size() - at);
      cipher.apply({data.data() + at, n});
    }
    EXPECT_EQ(data, expected);
    EXPECT_EQ(cipher.position(), 1000u);
  }
}

TEST(FrameReaderTest, AnyPiecesAndBufferSizeGiveTheSameFrames) {
  Bytes stream;
  std::vector<Bytes> bodies = {Bytes{1}, Bytes(200, 2), Bytes(70000, 3),
                               Bytes(5, 4), Bytes(9, 5)};
  for (const Bytes& b : bodies) {
    Bytes f = frame_of(b);
    stream.insert(stream.end(), f.begin(), f.end());
    stream.push_back(0x00);  // keepalive between frames
  }
  // Small buffers move leftover bytes to the front and grow for the long
  // frame; odd pieces leave frames cut at every point.
  for (std::size_t initial :
       {std::size_t{1}, std::size_t{13}, kReadBufferSize}) {
    // The last value offers the whole stream at once, but `feed()` still cuts it to the free
    // space, so with a small buffer the reads follow the buffer's growth.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
      SCOPED_TRACE(testing::Message() << initial << " " << piece);
      FrameReader reader(initial);
      Collected got;
      feed(reader, stream, piece, got);
      EXPECT_EQ(got.raw, bodies);
      EXPECT_TRUE(got.errors.empty());
      // Zero also shows that the last keepalive was consumed, although `next()` returned no frame
      // for it.
      EXPECT_EQ(reader.buffered(), 0u);
    }
  }
}

TEST(FrameReaderTest, BufferGrowsOnlyWithTheBytesOfALongFrame) {
  Bytes body(kMaxFrameSize, 0);
  // A varied pattern, cut to eight bits, so that bytes lost or misplaced while the buffer grows
  // show up in the comparison below.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = i * 31 >> 3;
  const Bytes stream = frame_of(body);
  struct Case {
    const char* name;
    std::size_t initial;
    std::size_t piece;
  };
  const Case cases[] = {
      {"default buffer, large reads", kReadBufferSize, 65536},
      {"tiny buffer, odd reads", 8, 4099},
      {"buffer not a power of two", 1000, 777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(c.initial);
    Collected got;
    std::size_t received = 0;
    while (received < stream.size()) {
      std::span<std::uint8_t> space = reader.read_space();
      std::size_t n =
          std::min({c.piece, space.size(), stream.size() - received});
      ASSERT_GT(n, 0u);
      std::memcpy(space.data(), stream.data() + received, n);
      reader.commit(n);
      received += n;
      // Never more than twice what arrived, beyond the initial buffer.
      ASSERT_LE(reader.capacity(), std::max(c.initial, 2 * received));
      // Draining comes after the capacity check, so the bound is tested on the buffer as it was
      // when the bytes arrived.
      drain(reader, got);
    }
    ASSERT_EQ(got.raw.size(), 1u);
    EXPECT_TRUE(got.raw[0] == body);
    // Growth ends at the frame's own size, here 4 prefix bytes and 4194304 of body. Doubling alone
    // would take the default buffer from 262144 to 4194304, four bytes short, and then on to
    // 8388608.
    EXPECT_LE(reader.capacity(), stream.size());
  }

  // A prefix alone announcing the largest frame takes no more memory.
  FrameReader reader;
  Collected got;
  Bytes prefix;
  append_varint(prefix, kMaxFrameSize);
  feed(reader, prefix, prefix.size(), got);
  // The prefix takes 4 bytes, so 262140 stay free. `read_space()` is called on purpose before the
  // capacity check, as growth happens there.
  EXPECT_EQ(reader.read_space().size(), kReadBufferSize - prefix.size());
  EXPECT_EQ(reader.capacity(), kReadBufferSize);
}

TEST(FrameReaderTest, EightBytePrefixEndsAfterEighthByte) {
  // Eight bytes that all carry the continuation flag give 0; the body is
  // empty, so this is a keepalive, and the next frame follows right after.
  Bytes stream = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x09};
  FrameReader reader;
  Collected got;
  feed(reader, stream, stream.size(), got);
  // The ninth and tenth bytes, 0x01 and 0x09, are the frame that must come out. A prefix read past
  // its eighth byte would swallow the 0x01.
  EXPECT_EQ(got.raw, std::vector<Bytes>{Bytes{9}});

  // Eight continuation bytes with value bits are a huge length.
  Bytes huge = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00};
  FrameReader reader2;
  Collected got2;
  // The first and eighth bytes each carry a value bit, which makes the length 2^49 + 1, far above
  // the limit of 4194304. The ninth byte plays no part in it.
  feed(reader2, huge, huge.size(), got2);
  EXPECT_EQ(got2.errors,
            std::vector<std::string>{"Message length above max allowed size"});
}

TEST(FrameReaderTest, LengthLimitIsInclusive) {
  Bytes body(kMaxFrameSize, 0x5a);
  Bytes stream = frame_of(body);
  FrameReader reader;
  Collected got;
  feed(reader, stream, 65536, got);
  ASSERT_EQ(got.raw.size(), 1u);
  EXPECT_EQ(got.raw[0].size(), kMaxFrameSize);
  // The body is handed out as one contiguous span, so the buffer has to hold the whole frame,
  // prefix included: 4194308 bytes.
  EXPECT_GE(reader.capacity(), stream.size());

  Bytes over;
  append_varint(over, kMaxFrameSize + 1);
  FrameReader reader2;
  Collected got2;
  feed(reader2, over, over.size(), got2);
  EXPECT_EQ(got2.errors,
            std::vector<std::string>{"Message length above max allowed size"});
  EXPECT_TRUE(reader2.broken());
  EXPECT_EQ(reader2.buffered(), over.size());  // nothing consumed
}

TEST(FrameReaderTest, MessageFramesDecodeAndBadOnesAreConsumed) {
  FrameReader reader;
  reader.set_expected_kind(FrameKind::kMessage);
  ChannelMessage ext{1, Extension{0, Bytes{1, 2}}};
  // An extension on channel 1 starts with 0x1f; 0x1b differs from it in the low four bits, which
  // gives a type the decoder rejects. The good frame behind it must still decode.
  Bytes stream = frame_of(Bytes{0x1b});
  Bytes good = frame_of(encode_channel_message(ext));
  stream.insert(stream.end(), good.begin(), good.end());
  Collected got;
  feed(reader, stream, stream.size(), got);
  EXPECT_EQ(got.errors, std::vector<std::string>{"Invalid message type"});
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_TRUE(got.messages[0] == ext);
}

TEST(FrameReaderTest, CipherInstalledWithBufferedBytesDecryptsThem) {
  // The peer sends a raw frame in clear, then encrypted frames; they all
  // arrive in one read.
  Bytes clear = frame_of(Bytes(90, 7));
  Bytes secret;
  for (int i = 0; i < 5; ++i) {
    Bytes f = frame_of(Bytes(33 + i, static_cast<std::uint8_t>(i)));
    secret.insert(secret.end(), f.begin(), f.end());
    secret.push_back(0x00);
  }
  Bytes encrypted = secret;
  // One pass over all five frames and their keepalives, so the keystream starts at the first byte
  // after the clear frame and runs on across frame borders.
  test_cipher(4).apply(encrypted);
  Bytes stream = clear;
  stream.insert(stream.end(), encrypted.begin(), encrypted.end());

  FrameReader reader;
  std::span<std::uint8_t> space = reader.read_space();
  std::memcpy(space.data(), stream.data(), stream.size());
  reader.commit(stream.size());
  // Takes exactly one frame instead of draining: the bytes behind it are still encrypted, and a
  // further `next()` would read ciphertext as a length.
  FrameReader::Next first = reader.next();
  ASSERT_TRUE(std::holds_alternative<FrameReader::RawFrame>(first));
  EXPECT_EQ(std::get<FrameReader::RawFrame>(first).body.size(), 90u);
  // The 185 bytes left in the buffer are decrypted here. `first` holds a span into that buffer and
  // must not be read from now on.
  reader.install_cipher(test_cipher(4));
  Collected got;
  drain(reader, got);
  ASSERT_EQ(got.raw.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got.raw[i], Bytes(33 + i, static_cast<std::uint8_t>(i)));
  }
}

// Reads everything the writer has pending.
Bytes take_all(FrameWriter& writer) {
  Bytes out;
  for (;;) {
    // Encoding is repeated each round because a full buffer leaves frames in the queue. An error
    // is reported and the loop goes on, but a dropped frame with nothing pending ends it with
    // later frames still queued.
    if (std::optional<Error> e = writer.encode()) ADD_FAILURE() << e->message();
    std::span<const std::uint8_t> p = writer.pending();
    if (p.empty()) return out;
    out.insert(out.end(), p.begin(), p.end());
    writer.consume(p.size());
  }
}

TEST(FrameWriterTest, KeepaliveAfterCipherIsOneEncryptedZero) {
  // The handshake frame before the cipher goes out clear, whether it was
  // written before the cipher came or is still pending then.
  for (bool written_first : {true, false}) {
    SCOPED_TRACE(written_first);
    FrameWriter writer;
    ASSERT_TRUE(writer.place_raw(Bytes(90, 1)));
    Bytes wire;
    if (written_first) wire = take_all(writer);

    // In the second round the 91 handshake bytes are still in the buffer at this point and must
    // stay clear; the cipher covers only what is encoded afterwards.
    writer.install_cipher(test_cipher(9));
    writer.queue(Bytes{});
    writer.queue(Bytes(70, 3));
    writer.queue(Bytes{});
    Bytes rest = take_all(writer);
    wire.insert(wire.end(), rest.begin(), rest.end());
    // The expected ciphertext is built as one run: the first keepalive uses up one keystream byte,
    // so the frame after it starts at position 1.
    Bytes sealed = {0x00};
    Bytes f = frame_of(Bytes(70, 3));
    sealed.insert(sealed.end(), f.begin(), f.end());
    sealed.push_back(0x00);
    test_cipher(9).apply(sealed);
    Bytes expected = frame_of(Bytes(90, 1));
    expected.insert(expected.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(wire, expected);
    // 91 clear, then 1 + 71 + 1: the last keepalive at offset 8
    EXPECT_EQ(wire.size(), 91u + 73u);
  }
}

TEST(FrameWriterTest, ParkedFrameGoesBeforeQueuedFrames) {
  FrameWriter writer;
  writer.queue(Bytes{1});
  writer.park(ChannelMessage{1, Extension{0, Bytes{2}}});
  EXPECT_TRUE(writer.has_parked());
  Bytes wire = take_all(writer);
  EXPECT_FALSE(writer.has_parked());
  // The parked message comes first, though it was handed over last: length 3, header 0x1f,
  // extension number 0, payload 2. The queued raw frame follows as length 1 and byte 1.
  EXPECT_EQ(wire, (Bytes{0x03, 0x1f, 0x00, 0x02, 0x01, 0x01}));
}

TEST(FrameWriterTest, LargeFrameGrowsBufferAndWaitsBehindPendingBytes) {
  FrameWriter writer;
  writer.queue(Bytes(100, 1));
  ASSERT_FALSE(writer.encode());
  const std::uint8_t* writing = writer.pending().data();
  // The body is the payload and two bytes more, 262146, with a prefix of 3. That exceeds even an
  // empty buffer, so the writer has to grow, which must wait until nothing is pending.
  ChannelMessage big{1, Extension{0, Bytes(kWriteBufferSize, 2)}};
  writer.park(big);
  ASSERT_FALSE(writer.encode());
  // The big frame does not fit behind the first; it stays parked, and the
  // pending bytes, which a write under way may be reading, stay where
  // they are.
  EXPECT_TRUE(writer.has_parked());
  EXPECT_EQ(writer.pending().size(), 101u);
  EXPECT_EQ(writer.pending().data(), writing);
  writer.consume(101);
  ASSERT_FALSE(writer.encode());
  EXPECT_FALSE(writer.has_parked());
  Bytes expected = frame_of(encode_channel_message(big));
  EXPECT_EQ(Bytes(writer.pending().begin(), writer.pending().end()), expected);
  EXPECT_GE(writer.capacity(), expected.size());
}

TEST(FrameWriterTest, OversizedMessageIsDroppedWithErrorAndLaterFramesGoOn) {
  FrameWriter writer;
  // With two bytes before the payload this body is 4194306, above the limit; the next one is
  // exactly 4194304 and must pass.
  writer.queue(ChannelMessage{1, Extension{0, Bytes(kMaxFrameSize, 0)}});
  writer.queue(ChannelMessage{1, Extension{0, Bytes(kMaxFrameSize - 2, 0)}});
  std::optional<Error> e = writer.encode();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "Cannot encode message: Write buffer is full");
  // `encode()` returns right after dropping a frame, so the good one is not placed until the
  // second call.
  EXPECT_TRUE(writer.pending().empty());
  EXPECT_FALSE(writer.encode());
  EXPECT_EQ(writer.pending().size(),
            varint_size(kMaxFrameSize) + kMaxFrameSize);
}

TEST(FrameReaderTest, WriterOutputReadsBackThroughMatchingCiphers) {
  FrameWriter writer;
  FrameReader reader;
  writer.install_cipher(test_cipher(2));
  reader.install_cipher(test_cipher(2));
  reader.set_expected_kind(FrameKind::kMessage);
  std::vector<ChannelMessage> sent;
  for (int i = 0; i < 20; ++i) {
    // The first payload is empty, yet its frame has a body of two bytes and so is not taken for a
    // keepalive.
    sent.push_back(
        {1, Extension{0, Bytes(i * 37, static_cast<std::uint8_t>(i))}});
    writer.queue(sent.back());
    writer.queue(Bytes{});
  }
  Bytes wire = take_all(writer);
  Collected got;
  feed(reader, wire, 13, got);
  ASSERT_EQ(got.messages.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(got.messages[i] == sent[i]);
  }
}

}  // namespace
}  // namespace karvelo::wire

namespace karvelo::wire {
namespace {

// The bytes a writer sends are the same with the cipher split over a pool
// as without one, and a reader with a pool takes them back, whether the
// reads are long (split) or short (inline).
TEST(FrameCryptPoolTest, PoolLeavesTheStreamAsItIs) {
  std::vector<Bytes> bodies;
  for (std::size_t size :
       {std::size_t{3}, std::size_t{70000}, std::size_t{1}, kWriteBufferSize,
        std::size_t{200001}, std::size_t{65}, std::size_t{1} << 20}) {
    Bytes b(size);
    // Adding the size shifts the pattern from body to body, so a mix-up between bodies would be
    // noticed.
    for (std::size_t i = 0; i < size; ++i) b[i] = i * 13 + size;
    bodies.push_back(std::move(b));
  }
  auto write_all = [&](CryptPool* pool) {
    FrameWriter writer;
    writer.install_cipher(test_cipher(9));
    writer.set_crypt_pool(pool);
    Bytes out;
    for (const Bytes& b : bodies) writer.queue(b);
    // Runs until `idle()`, as several buffers full are needed: the bodies alone come to 1580790
    // bytes.
    while (!writer.idle()) {
      EXPECT_FALSE(writer.encode());
      std::span<const std::uint8_t> p = writer.pending();
      out.insert(out.end(), p.begin(), p.end());
      writer.consume(p.size());
    }
    return out;
  };
  CryptPool write_pool(3);
  Bytes inline_bytes = write_all(nullptr);
  Bytes pooled_bytes = write_all(&write_pool);
  // Stops the test on a mismatch, since the reads below take these bytes as their input.
  ASSERT_EQ(pooled_bytes, inline_bytes);

  for (std::size_t piece : {std::size_t{1000}, std::size_t{300000}}) {
    SCOPED_TRACE(piece);
    // Declared before the reader and so destroyed after it, because the reader keeps only a
    // pointer to the pool.
    CryptPool read_pool(4);
    FrameReader reader;
    reader.install_cipher(test_cipher(9));
    reader.set_crypt_pool(&read_pool);
    Collected got;
    feed(reader, pooled_bytes, piece, got);
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(got.raw, bodies);
  }
}

}  // namespace
}  // namespace karvelo::wire
