/*
 * Exercises the channel table without an engine or socket. A local open on one end returns an
 * `Open` message, which the test hands to the other end's `receive`; that passes it through the
 * codec and into `dispatch`. Events gather in the receiving end's own deque, so a test pops them
 * in order and then checks the table, the budget or the channel it got. Nothing travels between
 * the ends by itself, so the order of calls in a test is the order of arrival.
 */
#include "wire/channel_table.h"

#include <gtest/gtest.h>

#include "wire/channel_test_support.h"

namespace karvelo::wire {
namespace {

using testing::End;
using testing::key_of;
using testing::run_until;

class ChannelTableTest : public ::testing::Test {
 protected:
  // Declared before the ends because they take its executor while being constructed; as members
  // are destroyed in reverse order, it also outlives them.
  asio::io_context io;
  // The two sides of one connection: each one's tx key is the other's rx key.
  End a{io, true, key_of(0xa1), key_of(0xb2)};
  End b{io, false, key_of(0xb2), key_of(0xa1)};
  Key secret = key_of(0x5e);
};

// Both local sides are recorded before either `Open` is delivered, so acceptance happens inside
// `dispatch` on both ends and neither reports `RemoteOpened`.
TEST_F(ChannelTableTest, BothEndsOpeningAtOnceEachYieldOneChannelOpened) {
  Result<ChannelMessage> open_a = a.open(secret);
  Result<ChannelMessage> open_b = b.open(secret);
  ASSERT_TRUE(open_a.ok());
  ASSERT_TRUE(open_b.ok());
  // A local side alone does not make an entry connected, so there is nothing to report until the
  // peer's `Open` arrives.
  EXPECT_TRUE(a.events.empty());
  ASSERT_TRUE(a.receive(*open_b).ok());
  ASSERT_TRUE(b.receive(*open_a).ok());
  for (End* end : {&a, &b}) {
    ASSERT_EQ(end->events.size(), 1u);
    std::optional<ProtocolChannel> channel = end->pop_channel();
    ASSERT_TRUE(channel);
    // Both ids are 1 without clashing, because each table numbers its own local ids.
    EXPECT_EQ(channel->local_id(), 1u);
    EXPECT_EQ(channel->discovery_key(), discovery_key(secret));
  }
}

TEST_F(ChannelTableTest, OpenArrivingFirstYieldsRemoteOpenedThenChannel) {
  Result<ChannelMessage> open_a = a.open(secret);
  ASSERT_TRUE(b.receive(*open_a).ok());
  std::optional<ProtocolEvent> first = b.pop_event();
  ASSERT_TRUE(first && std::holds_alternative<RemoteOpened>(*first));
  EXPECT_EQ(std::get<RemoteOpened>(*first).discovery_key,
            discovery_key(secret));
  // The remote side is already recorded here, so this local open itself accepts the entry and
  // queues `ChannelOpened`, with no further message from `a`.
  Result<ChannelMessage> open_b = b.open(secret);
  ASSERT_TRUE(open_b.ok());
  EXPECT_TRUE(b.pop_channel());
  ASSERT_TRUE(a.receive(*open_b).ok());
  EXPECT_TRUE(a.pop_channel());
  EXPECT_TRUE(a.events.empty());
  EXPECT_TRUE(b.events.empty());
}

TEST_F(ChannelTableTest, DifferentKeyYieldsRemoteOpenedAndNothingMore) {
  Result<ChannelMessage> open_a = a.open(secret);
  Result<ChannelMessage> open_b = b.open(key_of(0x77));
  ASSERT_TRUE(a.receive(*open_b).ok());
  ASSERT_TRUE(b.receive(*open_a).ok());
  for (End* end : {&a, &b}) {
    ASSERT_EQ(end->events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RemoteOpened>(end->events.front()));
    // One entry for the end's own key and one for the peer's: different channel keys give
    // different discovery keys, so the two halves never meet in one entry.
    EXPECT_EQ(end->table.size(), 2u);
  }
}

TEST_F(ChannelTableTest, CapabilityFromAnotherConnectionIsRejected) {
  // Same channel key, but the handshake keys of another connection.
  End stranger(io, false, key_of(0xc3), key_of(0xa1));
  Result<ChannelMessage> foreign = stranger.open(secret);
  ASSERT_TRUE(a.open(secret).ok());
  // The stranger's tx key (0xc3) is not the rx key `a` expects (0xb2), so its proof fails although
  // the channel key matches.
  Result<void> r = a.receive(*foreign);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid remote channel capability");
  EXPECT_EQ(r.error().kind(), ErrorKind::kPermissionDenied);
  EXPECT_TRUE(a.events.empty());
  const ChannelEntry* entry = a.table.find(discovery_key(secret));
  ASSERT_NE(entry, nullptr);
  // The remote side stays recorded after the failed check. Being connected therefore does not
  // imply being accepted; only the latter means that a channel exists.
  EXPECT_TRUE(entry->connected());
  EXPECT_FALSE(entry->accepted());
}

TEST_F(ChannelTableTest, LocalOpenAfterABadCapabilityFailsAndSendsNothing) {
  ChannelMessage open_b = *b.open(secret);
  std::get<Open>(open_b.message).capability.reset();
  // This succeeds even without a capability: `a` has no channel key for the entry yet, so the
  // check has to wait until the local open below.
  ASSERT_TRUE(a.receive(open_b).ok());
  EXPECT_TRUE(std::holds_alternative<RemoteOpened>(*a.pop_event()));
  Result<ChannelMessage> r = a.open(secret);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid remote channel capability");
  EXPECT_TRUE(a.events.empty());
}

TEST_F(ChannelTableTest, OpenWithAShortDiscoveryKeyIsRefused) {
  ChannelMessage open{1, Open{Bytes(31, 1), std::nullopt}};
  Result<void> r = a.receive(open);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Key must be 32 bytes long");
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(a.table.size(), 0u);
}

TEST_F(ChannelTableTest, HugeRemoteIdIsRefusedWithoutAnEntry) {
  ChannelMessage open = *b.open(secret);
  // The header holds channel id * 16 in 64 bits, so 2^59 is near the top.
  open.channel = std::uint64_t{1} << 59;
  Result<void> r = a.receive(open);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Channel id 576460752303423488 above max allowed 65535");
  // The id is checked before an entry is created, so a refused `Open` uses up none of the
  // `kMaxChannels` places.
  EXPECT_EQ(a.table.size(), 0u);
  EXPECT_TRUE(a.events.empty());
  // The highest allowed id still opens.
  open.channel = kMaxRemoteChannelId;
  EXPECT_TRUE(a.receive(open).ok());
  // Other messages on a huge id name no entry and are dropped.
  EXPECT_TRUE(a.receive({std::uint64_t{1} << 59, Status{}}).ok());
}

TEST_F(ChannelTableTest, MessagesOnAnUnknownRemoteIdAreDropped) {
  EXPECT_TRUE(a.receive({5, Status{true, std::nullopt}}).ok());
  EXPECT_TRUE(a.receive({5, Extension{0, Bytes(3)}}).ok());
  EXPECT_TRUE(a.receive({5, Close{}}).ok());
  EXPECT_TRUE(a.events.empty());
  // The three-byte extension payload must not stay counted after the drop, since pending bytes are
  // what makes the engine pause reading.
  EXPECT_EQ(a.budget->pending(), 0u);
}

TEST_F(ChannelTableTest, MessageOnAConnectedButUnacceptedEntryIsNotOpen) {
  ChannelMessage open_b = *b.open(secret);
  std::get<Open>(open_b.message).capability = Bytes(32, 0);
  ASSERT_TRUE(a.open(secret).ok());
  ASSERT_FALSE(a.receive(open_b).ok());
  // The refused `Open` still left its remote id mapped, so this message finds an entry and fails,
  // where one on an unknown id would be dropped without an error.
  Result<void> r = a.receive({open_b.channel, Want{0, 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Channel is not open");
  EXPECT_EQ(r.error().kind(), ErrorKind::kOther);
  // A remote-only entry is not open either.
  ChannelMessage open_other = *b.open(key_of(0x99));
  ASSERT_TRUE(a.receive(open_other).ok());
  EXPECT_EQ(a.receive({open_other.channel, Status{}}).error().message(),
            "Channel is not open");
}

TEST_F(ChannelTableTest, MessageForADroppedChannelIsFull) {
  ChannelMessage open_b = *b.open(secret);
  ASSERT_TRUE(a.open(secret).ok());
  ASSERT_TRUE(a.receive(open_b).ok());
  a.pop_channel();  // dropped at once
  // The reader's end is gone, so the inbound send reports false and the 100 payload bytes must
  // leave the budget again.
  Result<void> r = a.receive({open_b.channel, Extension{0, Bytes(100, 1)}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Channel is full");
  EXPECT_EQ(a.budget->pending(), 0u);
}

TEST_F(ChannelTableTest, RepeatedOpenKeepsTheOpenChannel) {
  ChannelMessage open_b = *b.open(secret);
  ASSERT_TRUE(a.open(secret).ok());
  ASSERT_TRUE(a.receive(open_b).ok());
  std::optional<ProtocolChannel> channel = a.pop_channel();
  // Were the repeat to replace the inbound sender, the first queue would end and the `Status`
  // below would never reach the channel already handed out.
  ASSERT_TRUE(a.receive(open_b).ok());
  EXPECT_TRUE(a.events.empty());
  ASSERT_TRUE(a.receive({open_b.channel, Status{}}).ok());
  // The outer optional is empty when the coroutine did not finish in time, the inner one when the
  // channel's queue has ended.
  std::optional<std::optional<Message>> next =
      run_until(io, channel->next_message());
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE(std::holds_alternative<Status>(**next));
}

TEST_F(ChannelTableTest, LocalIdsStartAtOneAndReuseTheLowestFreeSlot) {
  ChannelMessage first = *a.open(key_of(1));
  ChannelMessage second = *a.open(key_of(2));
  ChannelMessage third = *a.open(key_of(3));
  EXPECT_EQ(first.channel, 1u);
  EXPECT_EQ(second.channel, 2u);
  EXPECT_EQ(third.channel, 3u);
  a.table.on_outbound({2, Close{}}, a.events);
  std::optional<ProtocolEvent> closed = a.pop_event();
  ASSERT_TRUE(closed && std::holds_alternative<ChannelClosed>(*closed));
  EXPECT_EQ(std::get<ChannelClosed>(*closed).discovery_key,
            discovery_key(key_of(2)));
  // Slots 1 and 3 are still taken, so the freed 2 is the lowest; with 1 to 3 full again, the next
  // open gets 4.
  EXPECT_EQ(a.open(key_of(4))->channel, 2u);
  EXPECT_EQ(a.open(key_of(5))->channel, 4u);
  // A Close on a free or unknown local id changes nothing.
  a.table.on_outbound({9, Close{}}, a.events);
  // Slot 0 stands for the stream level and names no entry, so a `Close` there must not remove
  // anything.
  a.table.on_outbound({0, Close{}}, a.events);
  EXPECT_TRUE(a.events.empty());
}

TEST_F(ChannelTableTest, RemoteCloseEndsTheChannelAfterQueuedMessages) {
  ChannelMessage open_b = *b.open(secret);
  ASSERT_TRUE(a.open(secret).ok());
  ASSERT_TRUE(a.receive(open_b).ok());
  std::optional<ProtocolChannel> channel = a.pop_channel();
  ASSERT_TRUE(a.receive({open_b.channel,
                         Have{7, std::nullopt, std::nullopt, std::nullopt}})
                  .ok());
  // The `Close` is itself queued for the reader before the entry goes, so the channel yields
  // `Have`, then `Close`, then the end, even though the table is already empty.
  ASSERT_TRUE(a.receive({open_b.channel, Close{}}).ok());
  std::optional<ProtocolEvent> closed = a.pop_event();
  ASSERT_TRUE(closed && std::holds_alternative<ChannelClosed>(*closed));
  EXPECT_EQ(a.table.size(), 0u);
  std::optional<std::optional<Message>> have =
      run_until(io, channel->next_message());
  ASSERT_TRUE(have && *have);
  EXPECT_TRUE(std::holds_alternative<Have>(**have));
  std::optional<std::optional<Message>> close =
      run_until(io, channel->next_message());
  ASSERT_TRUE(close && *close);
  EXPECT_TRUE(std::holds_alternative<Close>(**close));
  std::optional<std::optional<Message>> end =
      run_until(io, channel->next_message());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // The freed remote id names nothing now.
  EXPECT_TRUE(a.receive({open_b.channel, Status{}}).ok());
}

TEST_F(ChannelTableTest, RemoteCloseRemovesAnEntryNotYetAccepted) {
  ChannelMessage open_b = *b.open(secret);
  ASSERT_TRUE(a.receive(open_b).ok());
  a.pop_event();
  // `ChannelClosed` is reported although no `ChannelOpened` came before it, so a consumer of the
  // events has to accept a close for a channel it never received.
  ASSERT_TRUE(a.receive({open_b.channel, Close{}}).ok());
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(*a.pop_event()));
  EXPECT_EQ(a.table.size(), 0u);
}

TEST_F(ChannelTableTest, DroppingTheTableEndsEveryChannel) {
  ChannelMessage open_b = *b.open(secret);
  ASSERT_TRUE(a.open(secret).ok());
  ASSERT_TRUE(a.receive(open_b).ok());
  std::optional<ProtocolChannel> channel = a.pop_channel();
  {
    // The table moves into `gone` and dies at the closing brace; destroying its inbound senders
    // ends the queues. Unlike a remote close, the reader sees the end with no `Close` message
    // first.
    End gone = std::move(a);  // the engine goes away with its table
  }
  std::optional<std::optional<Message>> end =
      run_until(io, channel->next_message());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(ChannelTableTest, StreamLevelOptionsAndExtensionsGoToTheStreamRegistry) {
  ASSERT_TRUE(a.receive({0, Options{{"x", "y"}, true}}).ok());
  EXPECT_EQ(a.table.stream_extensions().remote_names(),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(a.receive({0, Extension{1, Bytes(5)}}).ok());
  // A message with no meaning at the stream level is ignored, not reported as "Channel is not
  // open".
  EXPECT_TRUE(a.receive({0, Status{}}).ok());
  EXPECT_TRUE(a.events.empty());
  EXPECT_EQ(a.budget->pending(), 0u);
}

TEST_F(ChannelTableTest, OpenOnChannelOneHasItsByteLayout) {
  ChannelMessage open = *a.open(secret);
  std::vector<std::uint8_t> frame = testing::framed(open);
  // 70 bytes are one length byte, one header byte and two fields of 34 (two bytes of prefix, 32 of
  // data). The length byte counts the other 69, which is 0x45, and the header 0x10 is channel 1
  // times 16.
  ASSERT_EQ(frame.size(), 70u);
  Key discovery = discovery_key(secret);
  Key proof = local_capability(a.keys(), secret);
  std::vector<std::uint8_t> expected = {0x45, 0x10, 0x0a, 0x20};
  expected.insert(expected.end(), discovery.begin(), discovery.end());
  expected.insert(expected.end(), {0x12, 0x20});
  expected.insert(expected.end(), proof.begin(), proof.end());
  EXPECT_EQ(frame, expected);
}

}  // namespace
}  // namespace karvelo::wire
