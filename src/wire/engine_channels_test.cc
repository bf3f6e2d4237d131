// Tests of the engine together with its channel layer: two engines over a
// loopback socket pair open a channel, exchange extension payloads, end the
// connection with delivery and close requests, and hold back reading while
// a reader is behind. Every test runs its io_context for a bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/loopback.h"
#include "wire/peer_protocol.h"

namespace karvelo::wire {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTestBound = 10s;
constexpr std::size_t kLargest = 4194288;
const std::vector<std::size_t> kSizes = {1, 8192, kLargest};

// Runs `io` until `done()` holds or the bound passes; false on the bound.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kTestBound;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(20ms);
  }
  return done();
}

Key key_of(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

// Distinct, reproducible bytes for each (size, seed).
std::vector<std::uint8_t> payload(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + static_cast<std::uint32_t>(size);
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

std::string describe(const ProtocolItem& item) {
  if (const Error* e = std::get_if<Error>(&item.value)) {
    return (item.final ? "final error: " : "error: ") + e->message();
  }
  static const char* kNames[] = {"HandshakeDone", "RemoteOpened",
                                 "ChannelOpened", "ChannelClosed"};
  return kNames[std::get<ProtocolEvent>(item.value).index()];
}

// One end: its engine, what the engine yielded, its channel and extension.
struct Side {
  Side(tcp::socket socket, bool is_initiator, ProtocolTiming timing = {})
      : engine(std::move(socket), {.is_initiator = is_initiator}, timing) {}

  PeerProtocol engine;
  std::vector<std::string> items;
  bool ended = false;
  std::optional<ProtocolChannel> channel;
  std::optional<ExtensionHandle> handle;
  bool channel_drained = false;
};

// Polls the engine as the session's protocol task does, keeping the first
// channel that opens.
asio::awaitable<void> pump(Side& side) {
  for (;;) {
    std::optional<ProtocolItem> item = co_await side.engine.next();
    if (!item) break;
    side.items.push_back(describe(*item));
    auto* event = std::get_if<ProtocolEvent>(&item->value);
    if (event == nullptr) continue;
    auto* opened = std::get_if<ChannelOpened>(event);
    if (opened != nullptr && !side.channel) {
      side.channel.emplace(std::move(opened->channel));
    }
  }
  side.ended = true;
}

// Takes the channel's messages as the session's channel task does, which
// routes extension payloads to their handles.
asio::awaitable<void> drain(Side& side) {
  for (;;) {
    std::optional<Message> message = co_await side.channel->next_message();
    if (!message) break;
  }
  // Dropping the channel ends its extensions' inbound queues.
  side.channel.reset();
  side.channel_drained = true;
}

asio::awaitable<void> open(Side& side, Key key) {
  CommandSender sender = side.engine.commands();
  OpenChannel command{key};
  Result<void> sent = co_await sender.send(command);
  EXPECT_TRUE(sent.ok());
}

// Registers "karvelo" on the side's channel, then starts draining it.
asio::awaitable<void> register_karvelo(Side& side) {
  std::string name = "karvelo";
  Result<ExtensionHandle> handle =
      co_await side.channel->register_extension(name);
  EXPECT_TRUE(handle.ok());
  if (!handle.ok()) co_return;
  side.handle.emplace(std::move(*handle));
  asio::co_spawn(side.engine.get_executor(), drain(side), asio::detached);
}

using Payloads = std::vector<std::vector<std::uint8_t>>;

asio::awaitable<void> send_all(ExtensionHandle& handle,
                               const Payloads& payloads, bool& done) {
  for (const std::vector<std::uint8_t>& bytes : payloads) {
    Result<void> sent = co_await handle.send(bytes);
    EXPECT_TRUE(sent.ok());
  }
  done = true;
}

asio::awaitable<void> receive_all(ExtensionHandle& handle,
                                  const Payloads& expected, bool& done) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Result<std::vector<std::uint8_t>> got = co_await handle.receive();
    EXPECT_TRUE(got.ok()) << "payload " << i;
    if (!got.ok()) break;
    EXPECT_EQ(got->size(), expected[i].size()) << "payload " << i;
    EXPECT_TRUE(*got == expected[i]) << "payload " << i << " differs";
  }
  done = true;
}

// Two engines over one loopback connection.
struct Pair {
  explicit Pair(ProtocolTiming initiator_timing = {},
                ProtocolTiming responder_timing = {})
      : sockets(loopback_socket_pair(io)),
        initiator(std::move(sockets.first), true, initiator_timing),
        responder(std::move(sockets.second), false, responder_timing) {}

  void start(const Key& initiator_key, const Key& responder_key) {
    // Commands queued before the first poll wait for the handshake.
    asio::co_spawn(io, open(initiator, initiator_key), asio::detached);
    asio::co_spawn(io, open(responder, responder_key), asio::detached);
    asio::co_spawn(io, pump(initiator), asio::detached);
    asio::co_spawn(io, pump(responder), asio::detached);
  }

  // Opens the channel on a shared key and registers "karvelo" on both ends.
  void open_and_register() {
    start(key_of(7), key_of(7));
    ASSERT_TRUE(run_until(io, [&] {
      return initiator.channel.has_value() && responder.channel.has_value();
    }));
    asio::co_spawn(io, register_karvelo(initiator), asio::detached);
    asio::co_spawn(io, register_karvelo(responder), asio::detached);
    ASSERT_TRUE(run_until(io, [&] {
      return initiator.handle.has_value() && responder.handle.has_value();
    }));
  }

  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> sockets;
  Side initiator;
  Side responder;
};

// The items of a side once its channel opened: the handshake first, the
// channel last, at most a `RemoteOpened` between (when the peer's `Open`
// came before our own was sent).
void expect_opened(const std::vector<std::string>& items) {
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items.front(), "HandshakeDone");
  EXPECT_EQ(items.back(), "ChannelOpened");
  if (items.size() == 3) {
    EXPECT_EQ(items[1], "RemoteOpened");
  }
  EXPECT_LE(items.size(), 3u);
}

TEST(EngineChannelsTest, CommandsQueuedBeforeTheHandshakeOpenTheChannel) {
  Pair p;
  p.start(key_of(7), key_of(7));
  ASSERT_TRUE(run_until(p.io, [&] {
    return p.initiator.channel.has_value() && p.responder.channel.has_value();
  }));
  SCOPED_TRACE("initiator");
  expect_opened(p.initiator.items);
  SCOPED_TRACE("responder");
  expect_opened(p.responder.items);
  EXPECT_EQ(p.initiator.channel->local_id(), 1u);
  EXPECT_EQ(p.responder.channel->local_id(), 1u);
  EXPECT_EQ(p.initiator.channel->discovery_key(),
            p.responder.channel->discovery_key());
}

TEST(EngineChannelsTest, DifferentKeysOnlyReportTheRemoteOpen) {
  Pair p;
  p.start(key_of(7), key_of(8));
  ASSERT_TRUE(run_until(p.io, [&] {
    return p.initiator.items.size() >= 2 && p.responder.items.size() >= 2;
  }));
  // A bounded wait for anything more: nothing may come.
  p.io.restart();
  p.io.run_for(300ms);
  std::vector<std::string> expected = {"HandshakeDone", "RemoteOpened"};
  EXPECT_EQ(p.initiator.items, expected);
  EXPECT_EQ(p.responder.items, expected);
  EXPECT_FALSE(p.initiator.channel);
  EXPECT_FALSE(p.responder.channel);
}

TEST(EngineChannelsTest, ExtensionPayloadsArriveByteIdenticalBothWays) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  Payloads forth, back;
  for (std::size_t size : kSizes) {
    forth.push_back(payload(size, 1));
    back.push_back(payload(size, 2));
  }
  bool sent_i = false, sent_r = false, got_i = false, got_r = false;
  asio::co_spawn(p.io, send_all(*p.initiator.handle, forth, sent_i),
                 asio::detached);
  asio::co_spawn(p.io, send_all(*p.responder.handle, back, sent_r),
                 asio::detached);
  asio::co_spawn(p.io, receive_all(*p.responder.handle, forth, got_r),
                 asio::detached);
  asio::co_spawn(p.io, receive_all(*p.initiator.handle, back, got_i),
                 asio::detached);
  ASSERT_TRUE(
      run_until(p.io, [&] { return sent_i && sent_r && got_i && got_r; }));
  for (const Side* side : {&p.initiator, &p.responder}) {
    for (const std::string& item : side->items) {
      EXPECT_EQ(item.find("error"), std::string::npos) << item;
    }
  }
}

TEST(EngineChannelsTest, DeliverAndCloseDeliversEverythingBeforeEnding) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  // More than the receiver holds before it stops reading, so that delivery
  // has to wait for its reader.
  Payloads payloads;
  for (std::uint32_t i = 0; i < 5; ++i) {
    payloads.push_back(payload(kLargest, i));
    payloads.push_back(payload(8192, i));
  }
  bool delivered = false, receiver_closing = false;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        for (std::vector<std::uint8_t>& bytes : payloads) {
          Result<void> sent = co_await p.initiator.handle->send(bytes);
          EXPECT_TRUE(sent.ok());
        }
        Result<void> r = co_await p.initiator.handle->deliver_and_close();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        // Only the receiver's close lets delivery complete.
        EXPECT_TRUE(receiver_closing);
        delivered = true;
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < payloads.size(); ++i) {
          Result<std::vector<std::uint8_t>> got =
              co_await p.responder.handle->receive();
          EXPECT_TRUE(got.ok()) << "payload " << i;
          if (!got.ok()) co_return;
          EXPECT_TRUE(*got == payloads[i]) << "payload " << i << " differs";
        }
        receiver_closing = true;
        Result<void> r = co_await p.responder.handle->close_after_peer();
        EXPECT_TRUE(r.ok());
      },
      asio::detached);
  ASSERT_TRUE(run_until(p.io, [&] {
    return delivered && p.initiator.ended && p.responder.ended &&
           p.initiator.channel_drained && p.responder.channel_drained;
  }));
  // Both sequences ended without an error; the handles see the end.
  for (const Side* side : {&p.initiator, &p.responder}) {
    for (const std::string& item : side->items) {
      EXPECT_EQ(item.find("error"), std::string::npos) << item;
    }
  }
  bool after = false;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> one = {1};
        Result<void> sent = co_await p.initiator.handle->send(one);
        EXPECT_FALSE(sent.ok());
        if (!sent.ok()) {
          EXPECT_EQ(sent.error().message(),
                    "Channel error: sending into a closed channel");
        }
        Result<std::vector<std::uint8_t>> got =
            co_await p.responder.handle->receive();
        EXPECT_FALSE(got.ok());
        if (!got.ok()) {
          EXPECT_EQ(got.error().message(), "the peer closed the connection");
        }
        after = true;
      },
      asio::detached);
  ASSERT_TRUE(run_until(p.io, [&] { return after; }));
}

// A receiver done with the archive waits for the sender's close one
// receive timeout at most, however long the sender goes on talking.
TEST(EngineChannelsTest, CloseAfterPeerWaitsOneReceiveTimeoutAtMost) {
  // The initiator sends keepalives often and would wait an hour itself.
  Pair p(ProtocolTiming{20ms, 1h}, ProtocolTiming{1h, 300ms});
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  std::optional<Result<void>> closed;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        Result<void> r = co_await p.responder.handle->close_after_peer();
        closed.emplace(std::move(r));
      },
      asio::detached);
  ASSERT_TRUE(
      run_until(p.io, [&] { return closed.has_value() && p.responder.ended; }));
  // It had nothing unacknowledged to deliver.
  EXPECT_TRUE(closed->ok());
}

// While a receiver waits for a lingering sender's close it keeps sending
// keepalives, so the sender never times out, and it waits without spinning:
// the whole process, both engines, stays far below one core.
TEST(EngineChannelsTest, WaitingForALingeringPeerCostsNoCpuAndKeepsItAlive) {
  // The initiator needs the responder's keepalives within 400 ms; the
  // responder waits 1.5 s for a close that never comes.
  Pair p(ProtocolTiming{1h, 400ms}, ProtocolTiming{50ms, 1500ms});
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  std::optional<Result<void>> closed;
  const std::clock_t cpu_before = std::clock();
  const auto wall_before = std::chrono::steady_clock::now();
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        Result<void> r = co_await p.responder.handle->close_after_peer();
        closed.emplace(std::move(r));
      },
      asio::detached);
  ASSERT_TRUE(run_until(p.io, [&] { return closed.has_value(); }));
  const double cpu =
      static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - wall_before)
                          .count();
  EXPECT_GE(wall, 1.0);
  EXPECT_LT(cpu, 0.5 * wall) << cpu << " s of CPU in " << wall << " s";
  for (const std::string& item : p.initiator.items) {
    EXPECT_EQ(item.find("Remote timed out"), std::string::npos) << item;
  }
}

// A peer that never closes by itself (it keeps the connection until its
// own receive timeout): delivery is complete once its TCP stack has
// acknowledged every byte, without waiting for its close.
TEST(EngineChannelsTest, DeliverAcknowledgedNeedsNoCloseFromThePeer) {
  Pair p(ProtocolTiming{1h, 1h}, ProtocolTiming{1h, 1h});
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  const Payloads payloads = {payload(kLargest, 1), payload(8192, 2),
                             payload(kLargest, 3)};
  std::optional<Result<void>> delivered;
  bool received_all = false;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        for (const std::vector<std::uint8_t>& bytes : payloads) {
          EXPECT_TRUE((co_await p.initiator.handle->send(bytes)).ok());
        }
        Result<void> r = co_await p.initiator.handle->deliver_acknowledged();
        delivered.emplace(std::move(r));
      },
      asio::detached);
  asio::co_spawn(p.io, receive_all(*p.responder.handle, payloads, received_all),
                 asio::detached);
  ASSERT_TRUE(run_until(p.io, [&] { return delivered.has_value(); }));
  EXPECT_TRUE(delivered->ok());
  EXPECT_TRUE(
      run_until(p.io, [&] { return received_all && p.initiator.ended; }));
  // The peer never asked for the end and still runs.
  EXPECT_FALSE(p.responder.ended);
}

// A receiver that took every payload but then aborts (it could not store
// them) ends with a reset, which the sender's delivery must not count as
// the peer's close: whether the reset meets the sender's read of the
// connection before or after its half-close.
TEST(EngineChannelsTest, DeliveryFailsWhenTheReceiverAborts) {
  for (const auto wait :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    SCOPED_TRACE(wait.count());
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.open_and_register());
    const Payloads payloads = {payload(8192, 1), payload(100, 2)};
    std::optional<Result<void>> delivered;
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          for (const std::vector<std::uint8_t>& bytes : payloads) {
            EXPECT_TRUE((co_await p.initiator.handle->send(bytes)).ok());
          }
          Result<void> r = co_await p.initiator.handle->deliver_and_close();
          delivered.emplace(std::move(r));
        },
        asio::detached);
    asio::steady_timer nap(p.io);
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_TRUE((co_await p.responder.handle->receive()).ok());
          }
          if (wait.count() > 0) {
            // Past the sender's half-close, with a reply that it reads then.
            nap.expires_after(wait);
            co_await nap.async_wait(asio::use_awaitable);
            EXPECT_TRUE(
                (co_await p.responder.handle->send(payload(10, 3))).ok());
            nap.expires_after(wait);
            co_await nap.async_wait(asio::use_awaitable);
          }
          EXPECT_TRUE((co_await p.responder.handle->abort_connection()).ok());
        },
        asio::detached);
    ASSERT_TRUE(run_until(p.io, [&] { return delivered.has_value(); }));
    ASSERT_FALSE(delivered->ok());
    EXPECT_EQ(delivered->error().message(),
              "Connection ended before the request was carried out");
  }
}

TEST(EngineChannelsTest, AbortEndsAtOnceAndAnswersTheRequestsBehindIt) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  std::optional<Result<void>> first, second;
  // The second request waits for room behind the first, which ends the
  // engine: it is answered without being carried out.
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        Result<void> r = co_await p.responder.handle->abort_connection();
        first.emplace(std::move(r));
      },
      asio::detached);
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        Result<void> r = co_await p.responder.handle->deliver_and_close();
        second.emplace(std::move(r));
      },
      asio::detached);
  ASSERT_TRUE(run_until(p.io, [&] {
    return first.has_value() && second.has_value() && p.responder.ended &&
           p.responder.channel_drained;
  }));
  EXPECT_TRUE(first->ok());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().message(),
            "Connection ended before the request was carried out");
  // The peer's connection is gone: it times out or sees the socket error;
  // either way its sequence ends.
}

TEST(EngineChannelsTest, ReadingPausesWhileTheReaderIsBehind) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  // Far more than the receiver's bound.
  Payloads payloads;
  for (std::uint32_t i = 0; i < 8; ++i) {
    payloads.push_back(payload(kLargest, i));
  }
  bool sent = false;
  asio::co_spawn(p.io, send_all(*p.initiator.handle, payloads, sent),
                 asio::detached);
  // The responder's reader is stalled; its engine keeps being polled.
  const InboundBudget& budget = p.responder.engine.inbound_budget();
  std::size_t most = 0;
  bool paused = false;
  ASSERT_TRUE(run_until(p.io, [&] {
    most = std::max(most, budget.pending());
    paused = paused || budget.exceeded();
    return paused;
  }));
  // Keep the writer going a while longer: the count must stay bounded.
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (!sent && std::chrono::steady_clock::now() < until) {
    p.io.restart();
    p.io.run_one_for(5ms);
    most = std::max(most, budget.pending());
  }
  EXPECT_LE(most, budget.limit() + kLargest);
  bool got = false;
  asio::co_spawn(p.io, receive_all(*p.responder.handle, payloads, got),
                 asio::detached);
  ASSERT_TRUE(run_until(p.io, [&] {
    most = std::max(most, budget.pending());
    return got && sent;
  }));
  EXPECT_LE(most, budget.limit() + kLargest);
  EXPECT_EQ(budget.pending(), 0u);
}

TEST(EngineChannelsTest, ReceiveTimeoutDoesNotFireWhileReadingIsPaused) {
  // Three of the largest payloads: the third takes the count above the
  // bound, and nothing follows it. Made before the session opens, so the
  // responder's short timeout runs from the first payload on, not while
  // the test builds them.
  Payloads payloads;
  for (std::uint32_t i = 0; i < 3; ++i)
    payloads.push_back(payload(kLargest, i));
  // The initiator is silent after its payloads (no keepalive in the test's
  // time); the responder's receive timeout is short.
  Pair p(ProtocolTiming{1h, 1h}, ProtocolTiming{10ms, 500ms});
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  bool sent = false;
  asio::co_spawn(p.io, send_all(*p.initiator.handle, payloads, sent),
                 asio::detached);
  const InboundBudget& budget = p.responder.engine.inbound_budget();
  ASSERT_TRUE(run_until(p.io, [&] { return sent && budget.exceeded(); }));
  // Several timeouts' worth of silence while paused: no item.
  std::size_t items_before = p.responder.items.size();
  p.io.restart();
  p.io.run_for(2000ms);
  EXPECT_EQ(p.responder.items.size(), items_before);
  EXPECT_TRUE(budget.exceeded());
  // Once the reader catches up the timer runs again.
  bool got = false;
  asio::co_spawn(p.io, receive_all(*p.responder.handle, payloads, got),
                 asio::detached);
  ASSERT_TRUE(run_until(p.io, [&] { return got && p.responder.ended; }));
  EXPECT_EQ(p.responder.items.back(), "final error: Remote timed out");
}

// A sender that has delivered everything and half-closed sends no more
// keepalives while it waits for the receiver's close, but its keepalive
// timer keeps the interval: the wait costs a handler run or two per
// interval, not a busy loop around a timer set to a time already past.
TEST(EngineChannelsTest, WaitingForThePeersCloseRunsNoBusyLoop) {
  // The sender's keepalive interval is short; nobody times out.
  Pair p(ProtocolTiming{1ms, 1h}, ProtocolTiming{1h, 1h});
  ASSERT_NO_FATAL_FAILURE(p.open_and_register());
  bool closed = false;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        // The receiver never closes: this waits to the end of the test.
        Result<void> r = co_await p.initiator.handle->deliver_and_close();
        closed = true;
      },
      asio::detached);
  // Delivered and half-closed well within this, several intervals past.
  p.io.restart();
  p.io.run_for(50ms);
  const auto window = 200ms;
  std::size_t runs = 0;
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.io.stopped()) p.io.restart();
    runs += p.io.run_one_until(deadline);
  }
  EXPECT_FALSE(closed);
  EXPECT_FALSE(p.initiator.ended);
  // Ten runs per interval is far above what waiting takes, and far below
  // what a loop that never waits gets through on any machine.
  EXPECT_LE(runs, 10u * static_cast<std::size_t>(window / 1ms));
}

}  // namespace
}  // namespace karvelo::wire
