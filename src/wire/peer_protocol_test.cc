// Tests of the protocol engine over loopback TCP: two engines against each
// other, and one engine against a hand-driven peer that checks the bytes on
// the wire. Every test runs its io_context for a bounded time.
#include "wire/peer_protocol.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

#include "testing/loopback.h"
#include "wire/channel_keys.h"
#include "wire/cipher.h"
#include "wire/noise.h"
#include "wire/noise_payload.h"
#include "wire/varint.h"

namespace karvelo::wire {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
// Makes an awaited operation return its error code as part of a tuple instead of throwing. The
// coroutines here are spawned with asio::detached, which drops an exception, so a throw would show
// only as a test that never finishes.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kTestBound = 10s;

// Runs `io` until `done` or the bound; fails the test on the bound.
void run_until(asio::io_context& io, const bool& done) {
  // `done` is a reference because the coroutines that run inside `run_for` set it. It is checked
  // again after each slice of at most 20 ms, so a test ends soon after its flag turns true and
  // does not use up the whole bound.
  auto deadline = std::chrono::steady_clock::now() + kTestBound;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped, and `run_for` would then return at once
    // without running handlers queued since.
    if (io.stopped()) io.restart();
    io.run_for(20ms);
  }
  // ASSERT_TRUE returns only from this helper. After a timeout the calling test is marked failed
  // but goes on with its next statement.
  ASSERT_TRUE(done) << "test did not finish in time";
}

// Turns an item into text so that a whole sequence can be compared in one EXPECT_EQ. The `final`
// flag shows up only for errors; an event gives its bare name.
std::string describe(const ProtocolItem& item) {
  if (const Error* e = std::get_if<Error>(&item.value)) {
    return (item.final ? "final error: " : "error: ") + e->message();
  }
  const ProtocolEvent& ev = std::get<ProtocolEvent>(item.value);
  // Indexed by the variant's alternative number, so the names must keep the order of the
  // alternatives in `ProtocolEvent`. A new alternative needs its name at the same position here,
  // or the lookup reads the wrong entry.
  static const char* kNames[] = {"HandshakeDone", "RemoteOpened",
                                 "ChannelOpened", "ChannelClosed"};
  return kNames[ev.index()];
}

// Collects items until `count` arrived or the sequence ended.
asio::awaitable<void> collect(PeerProtocol& engine,
                              std::vector<std::string>& out, std::size_t count,
                              bool& done) {
  // Counts what `out` already holds, so a vector that is full at the start ends the coroutine
  // without a single `next()`. The end of the sequence adds "end" and stops early: with a count of
  // 3, one final error gives two entries, and "end" proves that no other item followed.
  while (out.size() < count) {
    std::optional<ProtocolItem> item = co_await engine.next();
    if (!item) {
      out.push_back("end");
      break;
    }
    out.push_back(describe(*item));
  }
  // Set on both ways out. The engine, vector and flag are taken by reference and must outlive the
  // coroutine.
  done = true;
}

TEST(PeerProtocolTest, TwoEnginesCompleteTheHandshakeAndStayAlive) {
  asio::io_context io;
  auto [a, b] = loopback_socket_pair(io);
  ProtocolTiming timing{10ms, 2s};
  PeerProtocol initiator(std::move(a), {.is_initiator = true}, timing);
  PeerProtocol responder(std::move(b), {.is_initiator = false}, timing);
  std::vector<std::string> items_i, items_r;
  bool done_i = false, done_r = false;
  asio::co_spawn(io, collect(initiator, items_i, 1, done_i), asio::detached);
  asio::co_spawn(io, collect(responder, items_r, 1, done_r), asio::detached);
  run_until(io, done_i);
  // The initiator's `collect` has returned by now, so nobody awaits its `next()` any more. The
  // responder can finish only if message 3 was already sent when the initiator yielded
  // HandshakeDone.
  run_until(io, done_r);
  EXPECT_EQ(items_i, std::vector<std::string>{"HandshakeDone"});
  EXPECT_EQ(items_r, std::vector<std::string>{"HandshakeDone"});

  const HandshakeOutcome* oi = initiator.outcome();
  const HandshakeOutcome* orr = responder.outcome();
  ASSERT_TRUE(oi && orr);
  // The keys are crossed: what one end sends with, the other receives with. The two directions
  // must also differ from each other, which the third check covers.
  EXPECT_TRUE(oi->tx_key == orr->rx_key);
  EXPECT_TRUE(oi->rx_key == orr->tx_key);
  EXPECT_FALSE(oi->tx_key == oi->rx_key);
  EXPECT_EQ(oi->local_nonce, orr->remote_nonce);
  EXPECT_EQ(oi->remote_nonce, orr->local_nonce);

  // Encrypted keepalives every 10 ms keep both ends from timing out; any
  // item here (an error, a timeout) would be a failure.
  items_i.clear();
  // Both vectors still hold "HandshakeDone". Left uncleared, they would already meet the count of
  // 1, `collect` would return without calling `next()`, and neither engine would move during the
  // 300 ms.
  items_r.clear();
  done_i = done_r = false;
  asio::co_spawn(io, collect(initiator, items_i, 1, done_i), asio::detached);
  asio::co_spawn(io, collect(responder, items_r, 1, done_r), asio::detached);
  io.restart();
  io.run_for(300ms);
  EXPECT_TRUE(items_i.empty());
  EXPECT_TRUE(items_r.empty());
}

// Features ride only in the authenticated messages 2 and 3: each end
// learns the other's, and an end that names none (a peer that knows only
// the nonce) leaves its peer's list empty.
TEST(PeerProtocolTest, FeaturesReachThePeerThroughTheHandshake) {
  struct Case {
    const char* name;
    std::vector<std::string> initiator, responder;
  } cases[] = {
      {"both name one", {"karvelo-verify"}, {"karvelo-verify"}},
      {"only the responder", {}, {"karvelo-verify", "other"}},
      {"only the initiator", {"karvelo-verify"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = loopback_socket_pair(io);
    ProtocolTiming timing{10s, 10s};
    PeerProtocol initiator(
        std::move(a), {.is_initiator = true, .features = c.initiator}, timing);
    PeerProtocol responder(
        std::move(b), {.is_initiator = false, .features = c.responder}, timing);
    std::vector<std::string> items_i, items_r;
    bool done_i = false, done_r = false;
    asio::co_spawn(io, collect(initiator, items_i, 1, done_i), asio::detached);
    asio::co_spawn(io, collect(responder, items_r, 1, done_r), asio::detached);
    run_until(io, done_i);
    run_until(io, done_r);
    ASSERT_TRUE(initiator.outcome() && responder.outcome());
    // The expectation is crossed as well: in the second case the initiator must see
    // {"karvelo-verify", "other"}, in that order, and the responder must see an empty list.
    EXPECT_EQ(initiator.outcome()->remote_features, c.responder);
    EXPECT_EQ(responder.outcome()->remote_features, c.initiator);
  }
}

// A peer driven by hand: it runs its own Noise handshake and transport
// ciphers and reads and writes raw bytes.
struct RawPeer {
  explicit RawPeer(tcp::socket s, bool is_initiator)
      : socket(std::move(s)),
        noise(*NoiseHandshake::create(is_initiator)),
        is_initiator(is_initiator) {
    // A fixed nonce with the bytes 100 to 123, all different, so that a shifted or truncated copy
    // could not pass for the right one.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = 100 + i;
  }

  // `async_read` completes when the buffer is full or the stream fails. On failure the result is
  // cut to the bytes that did arrive, so callers can get fewer than `n`, even none, besides the
  // recorded test failure.
  asio::awaitable<Bytes> read_exactly(std::size_t n) {
    Bytes out(n);
    auto [ec, got] =
        co_await asio::async_read(socket, asio::buffer(out), kUseTuple);
    EXPECT_FALSE(ec) << ec.message();
    out.resize(got);
    co_return out;
  }

  // Reads one clear frame, skipping clear keepalives (1-byte prefixes only).
  asio::awaitable<Bytes> read_clear_frame(std::size_t expected_body) {
    for (;;) {
      Bytes prefix = co_await read_exactly(1);
      // An empty result means that the read failed. Without this exit the next line would index
      // into an empty vector.
      if (prefix.empty()) co_return Bytes{};
      if (prefix[0] == 0) continue;
      // A wrong length is recorded but does not stop the read: the body is read at the length the
      // engine announced. The prefix is put back in front, so a 122-byte body returns as 123 bytes
      // and callers skip the first one before decrypting.
      EXPECT_EQ(prefix[0], expected_body);
      Bytes body = co_await read_exactly(prefix[0]);
      body.insert(body.begin(), prefix[0]);
      co_return body;
    }
  }

  // Each call advances the Noise state and yields this side's next message, so it must be called
  // exactly once per message and in turn with `read_message`. The payload names the nonce and no
  // features.
  Bytes handshake_message() {
    return *noise.write_message(encode_noise_payload(nonce));
  }

  // After the last handshake message: both ciphers, as the engine keys them.
  void complete(std::span<const std::uint8_t> remote_payload) {
    // Needs the payload of the peer's handshake message, because each direction's cipher starts
    // from the nonce of the end that sends: `tx_cipher` takes our own, `rx_cipher` the remote one.
    // `first<24>` requires at least 24 bytes.
    Bytes remote_nonce = decode_noise_payload(remote_payload)->nonce;
    SplitKeys keys = noise.split();
    // `split` returns the same pair on both sides, so the role decides the direction: the
    // initiator sends with `k1` and receives with `k2`, the responder the other way round.
    const Secret<32>& tx = is_initiator ? keys.k1 : keys.k2;
    const Secret<32>& rx = is_initiator ? keys.k2 : keys.k1;
    std::copy(tx.span().begin(), tx.span().end(), tx_key.begin());
    std::copy(rx.span().begin(), rx.span().end(), rx_key.begin());
    tx_cipher.emplace(tx.span(), nonce);
    rx_cipher.emplace(rx.span(),
                      std::span<const std::uint8_t>(remote_nonce).first<24>());
  }

  // The bytes are held by reference until the write completes. A temporary argument is fine as
  // long as the call is awaited in the same expression.
  asio::awaitable<void> write(const Bytes& bytes) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(bytes), kUseTuple);
    EXPECT_FALSE(ec);
  }

  tcp::socket socket;
  NoiseHandshake noise;
  bool is_initiator;
  std::array<std::uint8_t, 24> nonce;
  // Empty until `complete` has run; dereferencing either one earlier is undefined.
  std::optional<TransportCipher> tx_cipher, rx_cipher;
  Key tx_key{}, rx_key{};
};

// Puts the length in front of the body: 122 bytes become 0x7a plus the body, 123 in all. An empty
// body would give a single 0x00, which is the same as a keepalive.
Bytes framed(const Bytes& body) {
  Bytes out;
  append_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(PeerProtocolTest, InitiatorHandshakeBytesOnTheWire) {
  asio::io_context io;
  auto [a, b] = loopback_socket_pair(io);
  PeerProtocol engine(std::move(a), {.is_initiator = true});
  RawPeer peer(std::move(b), false);
  std::vector<std::string> items;
  bool engine_done = false, peer_done = false;
  asio::co_spawn(io, collect(engine, items, 1, engine_done), asio::detached);
  // The lambda is passed without being called, so `co_spawn` keeps it alive together with its
  // coroutine. Calling it here would leave the coroutine using the captures of a destroyed
  // temporary.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Read without skipping keepalives, so message 1 must be the first thing the engine sends.
        // The 59 bytes are the prefix, a 32-byte ephemeral key and the clear payload from offset
        // 33: two bytes of field header, where 0x18 is the length 24, then the nonce. 33 + 2 + 24
        // = 59.
        Bytes first = co_await peer.read_exactly(59);
        EXPECT_EQ(first[0], 0x3a);
        EXPECT_EQ(first[33], 0x0a);
        EXPECT_EQ(first[34], 0x18);
        Result<Bytes> payload =
            peer.noise.read_message(std::span(first).subspan(1));
        EXPECT_TRUE(payload.ok());
        Bytes m2 = framed(peer.handshake_message());
        EXPECT_EQ(m2.size(), 123u);
        EXPECT_EQ(m2[0], 0x7a);
        co_await peer.write(m2);
        Bytes m3 = co_await peer.read_clear_frame(90);
        EXPECT_EQ(m3.size(), 91u);
        EXPECT_EQ(m3[0], 0x5a);
        Result<Bytes> p3 = peer.noise.read_message(std::span(m3).subspan(1));
        EXPECT_TRUE(p3.ok());
        EXPECT_TRUE(peer.noise.is_complete());
        peer_done = true;
      },
      asio::detached);
  run_until(io, peer_done);
  run_until(io, engine_done);
  EXPECT_EQ(items, std::vector<std::string>{"HandshakeDone"});
}

// Runs a hand-driven initiator against an engine responder up to the end of
// the handshake; `after_m3` is sent in the same write as message 3.
struct ResponderFixture {
  explicit ResponderFixture(ProtocolTiming timing = {})
      : pair(loopback_socket_pair(io)),
        engine(std::move(pair.second), {.is_initiator = false}, timing),
        peer(std::move(pair.first), true) {}

  // The order is fixed: message 3 must be produced before `complete`, which splits the finished
  // handshake state, and `after_m3` runs after it, so the callback may use the peer's transport
  // keys.
  asio::awaitable<void> handshake(std::function<Bytes()> after_m3) {
    co_await peer.write(framed(peer.handshake_message()));
    Bytes m2 = co_await peer.read_clear_frame(122);
    EXPECT_EQ(m2.size(), 123u);
    Result<Bytes> p2 = peer.noise.read_message(std::span(m2).subspan(1));
    EXPECT_TRUE(p2.ok());
    Bytes out = framed(peer.handshake_message());
    EXPECT_EQ(out.size(), 91u);
    peer.complete(*p2);
    Bytes extra = after_m3();
    // Only the bytes behind message 3 go through the transport cipher. They start at the beginning
    // of its keystream, and later writes must continue from there.
    peer.tx_cipher->apply(extra);
    out.insert(out.end(), extra.begin(), extra.end());
    co_await peer.write(out);
  }

  // Member order matters: the sockets need the context first, engine and peer each take one half
  // of `pair`, and destruction in reverse lets the context outlive the objects that use it.
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> pair;
  PeerProtocol engine;
  RawPeer peer;
};

TEST(PeerProtocolTest, EncryptedFramesInTheSameReadAsMessageThree) {
  ResponderFixture f;
  std::vector<std::string> items;
  bool engine_done = false, peer_done = false;
  asio::co_spawn(f.io, collect(f.engine, items, 2, engine_done),
                 asio::detached);
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        co_await f.handshake([] {
          Bytes extra = {0x00};  // keepalive
          Bytes options =
              framed(encode_channel_message({0, Options{{"x"}, {}}}));
          extra.insert(extra.end(), options.begin(), options.end());
          Bytes bad = framed({0x1b});  // type 11
          extra.insert(extra.end(), bad.begin(), bad.end());
          return extra;
        });
        peer_done = true;
      },
      asio::detached);
  run_until(f.io, peer_done);
  run_until(f.io, engine_done);
  // The error comes first although its bytes followed message 3: the frames of that read are
  // decoded before HandshakeDone is yielded. The keepalive and the `Options` produce no item, and
  // the error is not final.
  EXPECT_EQ(items, (std::vector<std::string>{"error: Invalid message type",
                                             "HandshakeDone"}));
}

TEST(PeerProtocolTest, KeepaliveAfterEncryptionIsOneEncryptedZero) {
  ResponderFixture f(ProtocolTiming{20ms, 10s});
  std::vector<std::string> items;
  bool engine_done = false, peer_done = false;
  // A count of 2 keeps `next()` awaited after HandshakeDone, and without that no keepalive would
  // be sent. The second item is not expected, so the test waits for `peer_done` alone.
  asio::co_spawn(f.io, collect(f.engine, items, 2, engine_done),
                 asio::detached);
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        co_await f.handshake([] { return Bytes{}; });
        // A keepalive that fell due before the engine read message 3 went
        // out in clear; every one after it must be one encrypted zero.
        int encrypted = 0;
        while (encrypted < 3) {
          Bytes byte = co_await f.peer.read_exactly(1);
          // `apply` advances the keystream, so the byte is tried on a copy. The copy replaces the
          // real cipher only if the byte decrypts to zero; for a clear keepalive the position must
          // stay where it was.
          TransportCipher probe = *f.peer.rx_cipher;
          Bytes clear = byte;
          probe.apply(clear);
          if (clear == Bytes{0x00}) {
            f.peer.rx_cipher = probe;
            ++encrypted;
            continue;
          }
          if (encrypted != 0 || byte != Bytes{0x00}) {
            ADD_FAILURE() << "not a keepalive in either form";
            break;
          }
        }
        peer_done = true;
      },
      asio::detached);
  run_until(f.io, peer_done);
  EXPECT_EQ(items, std::vector<std::string>{"HandshakeDone"});
}

TEST(PeerProtocolTest, ResponderSendsNoClearKeepaliveAfterMessageTwo) {
  // Keepalives fall due many times while the initiator holds message 3
  // back; everything after message 2 must decrypt as the initiator expects.
  ResponderFixture f(ProtocolTiming{1ms, 10s});
  std::vector<std::string> items;
  bool engine_done = false, peer_done = false;
  asio::co_spawn(f.io, collect(f.engine, items, 2, engine_done),
                 asio::detached);
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        co_await f.peer.write(framed(f.peer.handshake_message()));
        Bytes m2 = co_await f.peer.read_clear_frame(122);
        Result<Bytes> p2 = f.peer.noise.read_message(std::span(m2).subspan(1));
        EXPECT_TRUE(p2.ok());
        asio::steady_timer hold(f.io, 50ms);
        co_await hold.async_wait(kUseTuple);
        Bytes m3 = framed(f.peer.handshake_message());
        f.peer.complete(*p2);
        co_await f.peer.write(m3);
        // Decryption starts at the first byte after message 2. A single clear zero sent during the
        // 50 ms hold would be read here as ciphertext and put every later byte one keystream
        // position off.
        for (int i = 0; i < 3; ++i) {
          Bytes clear = co_await f.peer.read_exactly(1);
          f.peer.rx_cipher->apply(clear);
          EXPECT_EQ(clear, Bytes{0x00});
        }
        peer_done = true;
      },
      asio::detached);
  run_until(f.io, peer_done);
  EXPECT_EQ(items, std::vector<std::string>{"HandshakeDone"});
}

TEST(PeerProtocolTest, SilentPeerTimesOutOnceThenSequenceEnds) {
  asio::io_context io;
  auto [a, b] = loopback_socket_pair(io);
  PeerProtocol engine(std::move(a), {.is_initiator = true},
                      ProtocolTiming{10s, 50ms});
  std::vector<std::string> items;
  bool done = false;
  // Asks for one entry more than expected, so a second timeout report would appear in place of
  // "end". The other socket stays open, which leaves the timeout as the only cause.
  asio::co_spawn(io, collect(engine, items, 3, done), asio::detached);
  run_until(io, done);
  EXPECT_EQ(items,
            (std::vector<std::string>{"final error: Remote timed out", "end"}));
}

// A peer's end of stream is seen when it comes, not a receive timeout later.
TEST(PeerProtocolTest, ClosedPeerEndsTheSequenceAtOnce) {
  asio::io_context io;
  auto [a, b] = loopback_socket_pair(io);
  b.close();
  // Timers far beyond the test's bound: only the close can end it.
  PeerProtocol engine(std::move(a), {.is_initiator = false},
                      ProtocolTiming{30s, 30s});
  std::vector<std::string> items;
  bool done = false;
  asio::co_spawn(io, collect(engine, items, 3, done), asio::detached);
  run_until(io, done);
  EXPECT_EQ(items, (std::vector<std::string>{
                       "final error: the peer closed the connection during "
                       "the handshake",
                       "end"}));
}

TEST(PeerProtocolTest, OversizedLengthIsReportedOnceThenSequenceEnds) {
  asio::io_context io;
  auto [a, b] = loopback_socket_pair(io);
  PeerProtocol engine(std::move(a), {.is_initiator = false});
  Bytes prefix;
  // 4194305 is 4 × 1024 × 1024 + 1. Only the prefix is sent, so the engine has to reject the
  // length itself without waiting for a body.
  append_varint(prefix, 4194305);
  asio::write(b, asio::buffer(prefix));
  std::vector<std::string> items;
  bool done = false;
  asio::co_spawn(io, collect(engine, items, 3, done), asio::detached);
  run_until(io, done);
  EXPECT_EQ(items,
            (std::vector<std::string>{
                "final error: Message length above max allowed size", "end"}));
}

TEST(PeerProtocolTest, BadHandshakeMessageIsFinal) {
  asio::io_context io;
  auto [a, b] = loopback_socket_pair(io);
  PeerProtocol engine(std::move(a), {.is_initiator = true});
  // The body is as long as a real message 2, so it has to fail on its content and not on its size.
  Bytes junk = framed(Bytes(122, 7));
  std::vector<std::string> items;
  bool done = false;
  asio::co_spawn(io, collect(engine, items, 3, done), asio::detached);
  asio::write(b, asio::buffer(junk));
  run_until(io, done);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].rfind("final error: handshake error: ", 0), 0u)
      << items[0];
  EXPECT_EQ(items[1], "end");
}

TEST(PeerProtocolTest, OutboundMessagesQueuedEarlyGoOutAfterHandshakeInOrder) {
  ResponderFixture f;
  std::shared_ptr<OutboundQueue> outbound = f.engine.outbound_queue();
  ChannelMessage first{0, Extension{0, Bytes{1, 2, 3}}};
  ChannelMessage second{0, Extension{1, Bytes(5000, 9)}};
  // Takes the only slot of the queue before the engine has run. The second message must therefore
  // wait in `async_send` until the engine takes the first one out.
  ASSERT_TRUE(outbound->try_send(std::error_code{}, OutboundItem(first)));
  bool second_queued = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await outbound->async_send(
            std::error_code{}, OutboundItem(second), kUseTuple);
        EXPECT_FALSE(ec);
        second_queued = true;
      },
      asio::detached);
  std::vector<std::string> items;
  bool engine_done = false, peer_done = false;
  asio::co_spawn(f.io, collect(f.engine, items, 2, engine_done),
                 asio::detached);
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        // Nothing but message 2 (and clear keepalives) before the handshake.
        co_await f.handshake([] { return Bytes{}; });
        Bytes expected = framed(encode_channel_message(first));
        Bytes more = framed(encode_channel_message(second));
        expected.insert(expected.end(), more.begin(), more.end());
        // Both frames are read and decrypted in one pass, so they must follow each other with
        // nothing between them.
        Bytes got = co_await f.peer.read_exactly(expected.size());
        f.peer.rx_cipher->apply(got);
        EXPECT_EQ(got, expected);
        peer_done = true;
      },
      asio::detached);
  run_until(f.io, peer_done);
  EXPECT_TRUE(second_queued);
  EXPECT_EQ(items, std::vector<std::string>{"HandshakeDone"});
}

// A peer that opens the channel and announces its extension in the same
// write as its last handshake message: our queued `OpenChannel` acts first,
// so its `Options` finds the channel accepted and its payload is routed.
TEST(PeerProtocolTest, ChannelMessagesBehindTheLastHandshakeMessageArrive) {
  ResponderFixture f;
  Key channel_key;
  channel_key.fill(5);
  Bytes payload = {1, 2, 3, 4};
  std::vector<std::string> items;
  std::optional<ProtocolChannel> channel;
  std::optional<ExtensionHandle> handle;
  std::optional<Bytes> received;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        CommandSender sender = f.engine.commands();
        OpenChannel command{channel_key};
        // Completes before the first `next()`, while the engine is not moving, so it relies on a
        // free place in the command queue.
        Result<void> sent = co_await sender.send(command);
        EXPECT_TRUE(sent.ok());
        while (!channel) {
          std::optional<ProtocolItem> item = co_await f.engine.next();
          if (!item) co_return;
          items.push_back(describe(*item));
          auto* event = std::get_if<ProtocolEvent>(&item->value);
          if (event && std::holds_alternative<ChannelOpened>(*event)) {
            // The channel is moved out because `item` is destroyed at the end of this pass.
            channel.emplace(std::move(std::get<ChannelOpened>(*event).channel));
          }
        }
        std::string name = "karvelo";
        Result<ExtensionHandle> registered =
            co_await channel->register_extension(name);
        EXPECT_TRUE(registered.ok());
        if (!registered.ok()) co_return;
        handle.emplace(std::move(*registered));
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> {
              for (;;) {
                std::optional<Message> m = co_await channel->next_message();
                if (!m) break;
              }
            },
            asio::detached);
        // Keeps the engine moving while the payload is awaited.
        asio::co_spawn(
            f.io,
            [&]() -> asio::awaitable<void> {
              for (;;) {
                std::optional<ProtocolItem> item = co_await f.engine.next();
                if (!item) break;
                items.push_back(describe(*item));
              }
            },
            asio::detached);
        Result<Bytes> got = co_await handle->receive();
        if (got.ok()) received = std::move(*got);
      },
      asio::detached);
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        co_await f.handshake([&] {
          Key discovery = discovery_key(channel_key);
          // The proof is computed from this connection's keys as the sender sees them, its sending
          // key first. They exist only because `handshake` calls this lambda after `complete`.
          Key proof = local_capability(
              HandshakeKeys{f.peer.tx_key, f.peer.rx_key}, channel_key);
          Bytes out = framed(encode_channel_message(
              {1, Open{Bytes(discovery.begin(), discovery.end()),
                       Bytes(proof.begin(), proof.end())}}));
          Bytes more = framed(
              encode_channel_message({1, Options{{"karvelo"}, std::nullopt}}));
          out.insert(out.end(), more.begin(), more.end());
          more = framed(encode_channel_message({1, Extension{0, payload}}));
          out.insert(out.end(), more.begin(), more.end());
          return out;
        });
      },
      asio::detached);
  bool arrived = false;
  auto deadline = std::chrono::steady_clock::now() + kTestBound;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    f.io.restart();
    // Runs at most one handler per pass, so the loop stops right after the one that stored the
    // payload.
    f.io.run_one_for(20ms);
    arrived = received.has_value();
  }
  ASSERT_TRUE(received) << "the payload did not arrive";
  EXPECT_EQ(*received, payload);
  EXPECT_EQ(items,
            (std::vector<std::string>{"HandshakeDone", "ChannelOpened"}));
}

TEST(PeerProtocolTest, CommandSenderFailsOnceEngineIsGone) {
  asio::io_context io;
  auto [a, b] = loopback_socket_pair(io);
  // Held in an optional so that the engine can be destroyed while `sender`, which shares the
  // queue, lives on.
  std::optional<PeerProtocol> engine(std::in_place, std::move(a),
                                     ProtocolOptions{});
  CommandSender sender = engine->commands();
  engine.reset();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result<void> r = co_await sender.send(OpenChannel{});
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
          EXPECT_EQ(r.error().message(), "sending into a closed channel");
        }
        done = true;
      },
      asio::detached);
  run_until(io, done);
}

TEST(PeerProtocolTest, ShortKeyForm) {
  // Two and four bytes are printed whole. Six are shortened to the first three, two dots and the
  // last one, so 0xef and 0x00 drop out.
  EXPECT_EQ(short_key(Bytes{0xab, 0x01}), "ab01");
  EXPECT_EQ(short_key(Bytes{0xab, 0x01, 0x02, 0x03}), "ab010203");
  EXPECT_EQ(short_key(Bytes{0xde, 0xad, 0xbe, 0xef, 0x00, 0xff}), "deadbe..ff");
}

}  // namespace
}  // namespace karvelo::wire
