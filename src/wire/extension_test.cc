/*
 * Exercises extension handles and registries by playing both the peer and the engine by hand.
 * Messages from the peer are fed to end `a`, and reach a handle only when the channel is asked for
 * its next message; what a handle sends is taken off the outbound queue and compared. Registering
 * a name leaves an `Options` in that queue, so a test that inspects later output takes it first.
 * The inbound budget is checked along the way, because received bytes stay counted until they are
 * read, dropped or released with their owner. Later tests close, cancel or answer the queue as the
 * engine would.
 */
#include "wire/extension.h"

#include <gtest/gtest.h>

#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "wire/channel.h"
#include "wire/channel_test_support.h"

namespace karvelo::wire {
namespace {

using testing::End;
using testing::key_of;
using testing::run_until;

// Copies the characters without a terminating zero, so "hello" gives exactly 5 bytes; the budget
// sums below rely on that.
Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// An opened channel on end `a`, with `b` as the peer that feeds it.
class ExtensionTest : public ::testing::Test {
 protected:
  // `a` opens its own side first and then receives the open message of `b`; only after both can
  // the channel be popped. The id in that message is kept because every later message fed to `a`
  // as coming from the peer is addressed with it.
  void SetUp() override {
    ChannelMessage open_b = *b.open(secret);
    ASSERT_TRUE(a.open(secret).ok());
    ASSERT_TRUE(a.receive(open_b).ok());
    remote_id = open_b.channel;
    channel = a.pop_channel();
    ASSERT_TRUE(channel);
  }

  // Only for registrations expected to succeed, since the handle is unwrapped at the end. The
  // check is an EXPECT because the ASSERT macros need a function returning void. The `Options` it
  // announces stays in the outbound queue until the test takes it.
  ExtensionHandle register_name(ExtensionRegistry& registry, std::string name) {
    std::optional<Result<ExtensionHandle>> handle =
        run_until(io, registry.register_extension(std::move(name)));
    EXPECT_TRUE(handle && handle->ok());
    return std::move(**handle);
  }

  // The next outbound item, which must be a channel message.
  ChannelMessage sent() {
    // A missing item or one of another kind fails the test and yields an empty message, so the
    // caller's comparison fails too instead of `std::get` throwing.
    std::optional<OutboundItem> item = a.take_outbound();
    EXPECT_TRUE(item && std::holds_alternative<ChannelMessage>(*item));
    if (!item || !std::holds_alternative<ChannelMessage>(*item)) return {};
    return std::get<ChannelMessage>(std::move(*item));
  }

  // Takes one message from the channel (routing whatever comes before it).
  std::optional<Message> next() {
    // The outer optional tells whether the coroutine finished, the inner one whether a message
    // came. Extension payloads are not yielded here but routed on the way to the next other
    // message, which is why the tests feed a `Status` behind the payloads they want routed.
    std::optional<std::optional<Message>> message =
        run_until(io, channel->next_message());
    EXPECT_TRUE(message);
    return message ? std::move(*message) : std::nullopt;
  }

  // Declared first so that it is destroyed last: the ends and the channel below hold queues that
  // run on it.
  asio::io_context io;
  // The two ends get the same pair of keys in opposite order, so what is the first key for one is
  // the second for the other.
  End a{io, true, key_of(0xa1), key_of(0xb2)};
  End b{io, false, key_of(0xb2), key_of(0xa1)};
  Key secret = key_of(0x5e);
  std::uint64_t remote_id = 0;
  std::optional<ProtocolChannel> channel;
};

// The prefix counts the body and not itself: one header byte, one field key, one length byte and
// the 7 letters make 10, hence 0x0a. The absent second field of `Options` adds no bytes.
TEST_F(ExtensionTest, RegisteringAnnouncesTheSortedNamesWithoutAck) {
  ExtensionHandle handle = register_name(channel->extensions(), "karvelo");
  EXPECT_EQ(handle.name(), "karvelo");
  EXPECT_EQ(handle.channel_id(), 1u);
  EXPECT_EQ(handle.id(), 0u);
  ChannelMessage options = sent();
  EXPECT_EQ(options.channel, 1u);
  EXPECT_EQ(options.message, Message(Options{{"karvelo"}, std::nullopt}));
  // Frame prefix, header, field key, length, the name.
  std::vector<std::uint8_t> expected = {0x0a, 0x11, 0x0a, 0x07};
  for (char c : std::string("karvelo")) expected.push_back(c);
  EXPECT_EQ(testing::framed(options), expected);
}

TEST_F(ExtensionTest, ExtensionMessageHasItsByteLayout) {
  ExtensionHandle handle = register_name(channel->extensions(), "karvelo");
  sent();
  // Each prefix is the varint of the payload size plus the two bytes that precede the payload. For
  // 8192 that is 8194 = 64 * 128 + 2, so the low seven bits give 2 with the continuation flag
  // (0x82) and the rest gives 64 (0x40). The empty payload still makes a body of 2 bytes, so it is
  // not mistaken for a keepalive, whose body is empty.
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::uint8_t> prefix;
  } cases[] = {
      {"one byte", 1, {0x03}},
      {"empty", 0, {0x02}},
      {"two-byte length", 8192, {0x82, 0x40}},
      {"largest payload", 4194288, {0xf2, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.size, 0xab);
    std::optional<Result<void>> r;
    // Spawned and polled rather than run to completion, because a send above kSmallMessage stays
    // suspended until the test answers for the engine.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { r = co_await handle.send(payload); },
        asio::detached);
    // An io_context that has run out of work is stopped, and `poll` would then return at once
    // without running the new coroutine.
    io.restart();
    io.poll();
    if (c.size > kSmallMessage) {
      ASSERT_TRUE(a.answer_reached());
      // No restart is needed here: the suspended send still counts as outstanding work, so the
      // context has not stopped.
      io.poll();
    }
    ASSERT_TRUE(r && r->ok());
    std::vector<std::uint8_t> expected = c.prefix;
    expected.insert(expected.end(), {0x1f, 0x00});
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(testing::framed(sent()), expected);
  }
}

TEST_F(ExtensionTest, LargeMessageWaitsUntilEverythingBeforeItLeftTheQueue) {
  // Small messages share the queue, many at a time; a large one goes in
  // only once the engine has taken what was queued before it, so the queue
  // never holds many large messages.
  ExtensionHandle handle = register_name(channel->extensions(), "karvelo");
  // Takes the `Options` of the registration; left in place, it would be the first thing the large
  // message has to wait for.
  sent();
  const Bytes small(10, 0x01);
  // One byte above the limit, the smallest payload that has to wait.
  const Bytes large(kSmallMessage + 1, 0x02);
  std::optional<Result<void>> small_sent, large_sent;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        small_sent = co_await handle.send(small);
        large_sent = co_await handle.send(large);
      },
      asio::detached);
  io.restart();
  io.poll();
  ASSERT_TRUE(small_sent && small_sent->ok());
  // Nothing has been taken from the queue yet. The small send completes regardless, while the
  // large one, issued by the same coroutine right after it, is held back.
  EXPECT_FALSE(large_sent);
  EXPECT_EQ(sent().message, Message(Extension{0, small}));
  // Answered only after the small message has been taken, which is the point the large send was
  // waiting for; the next poll lets it queue its message.
  ASSERT_TRUE(a.answer_reached());
  io.poll();
  ASSERT_TRUE(large_sent && large_sent->ok());
  EXPECT_EQ(sent().message, Message(Extension{0, large}));
}

TEST_F(ExtensionTest, HandleIdsFollowTheAnnouncedListAsNamesAreAdded) {
  ExtensionRegistry& registry = channel->extensions();
  ExtensionHandle zeta = register_name(registry, "zeta");
  EXPECT_EQ(sent().message, Message(Options{{"zeta"}, std::nullopt}));
  EXPECT_EQ(zeta.id(), 0u);
  ExtensionHandle alpha = register_name(registry, "alpha");
  EXPECT_EQ(sent().message, Message(Options{{"alpha", "zeta"}, std::nullopt}));
  // "alpha" sorts before "zeta", so the new handle takes index 0 and the older one moves to 1
  // without being touched: ids are positions in the shared local list, not values fixed at
  // registration.
  EXPECT_EQ(alpha.id(), 0u);
  EXPECT_EQ(zeta.id(), 1u);
  // The message must carry the id that matches the latest announcement, 1, and not the 0 this
  // handle had when it was created.
  ASSERT_TRUE(run_until(io, zeta.send(bytes_of("z")))->ok());
  EXPECT_EQ(sent().message, Message(Extension{1, bytes_of("z")}));
  // Calls the registry directly because `register_name` expects success. The error text ends with
  // the refused name.
  std::optional<Result<ExtensionHandle>> again =
      run_until(io, registry.register_extension("zeta"));
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->ok());
  EXPECT_EQ(again->error().message(), "Extension already registered: zeta");
}

TEST_F(ExtensionTest, OptionsAreAppliedAndYieldedAndExtensionsRouted) {
  ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
  // Before any Options: dropped.
  ASSERT_TRUE(a.receive({remote_id, Extension{0, bytes_of("early")}}).ok());
  // The peer's list places "karvelo" at index 1 while the local list has it at 0. An incoming id
  // is an index into the peer's list, so 1 reaches the handle below and 0 does not.
  ASSERT_TRUE(a.receive({remote_id, Options{{"a", "karvelo"}, true}}).ok());
  // Beyond the announced names, and naming an extension not registered here.
  ASSERT_TRUE(a.receive({remote_id, Extension{2, bytes_of("beyond")}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Extension{0, bytes_of("other")}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Extension{1, bytes_of("hello")}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Status{true, false}}).ok());
  // Bytes are counted on arrival, before routing decides whether anyone wants them: "early",
  // "beyond", "other" and "hello" make 21. `Options` and `Status` add nothing.
  EXPECT_EQ(a.budget->pending(), 5u + 6u + 5u + 5u);

  // Taking the `Options` first routes "early", which is dropped since no remote names are known
  // yet. The names are applied and the message is still handed to the caller.
  std::optional<Message> options = next();
  ASSERT_TRUE(options);
  EXPECT_EQ(*options, Message(Options{{"a", "karvelo"}, true}));
  EXPECT_EQ(channel->extensions().remote_names(),
            (std::vector<std::string>{"a", "karvelo"}));
  // Reaching the `Status` routes the three payloads in between, releasing 6 bytes for "beyond" and
  // 5 for "other" and passing "hello" on to the handle.
  std::optional<Message> status = next();
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<Status>(*status));
  // Only the routed payload is still counted.
  EXPECT_EQ(a.budget->pending(), 5u);
  std::optional<Result<Bytes>> payload = run_until(io, karvelo.receive());
  ASSERT_TRUE(payload && payload->ok());
  EXPECT_EQ(**payload, bytes_of("hello"));
  EXPECT_EQ(a.budget->pending(), 0u);
}

TEST_F(ExtensionTest, LaterOptionsReplaceTheRemoteNames) {
  ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
  ASSERT_TRUE(a.receive({remote_id, Options{{"karvelo"}, std::nullopt}}).ok());
  ASSERT_TRUE(
      a.receive({remote_id, Options{{"a", "karvelo"}, std::nullopt}}).ok());
  // Id 0 meant "karvelo" under the first list and means "a" under the second. If the older names
  // still counted, "to a" would be the first payload read below instead of "x".
  ASSERT_TRUE(a.receive({remote_id, Extension{0, bytes_of("to a")}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Extension{1, bytes_of("x")}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Status{}}).ok());
  // Three calls for the two `Options` and the `Status`; the last one routes both payloads.
  next();
  next();
  next();
  std::optional<Result<Bytes>> payload = run_until(io, karvelo.receive());
  ASSERT_TRUE(payload && payload->ok());
  EXPECT_EQ(**payload, bytes_of("x"));
}

// A registry that requires announced names ends every handle, after the
// payloads already routed, at the first payload that names none: before
// any Options, beyond the names, or a name not registered here. A payload
// for a handle whose reader has gone is lost as always.
TEST_F(ExtensionTest, RequiredAnnouncementsEndHandlesAtAnUnannouncedPayload) {
  // `remote` is sent only when `options_first` is set. With two names the valid ids are 0 and 1,
  // so id 2 is the first one beyond them; in the last case id 1 is announced but names something
  // with no handler here.
  struct Case {
    const char* name;
    bool options_first;
    std::uint64_t id;
    std::vector<std::string> remote;
  } cases[] = {
      {"before any Options", false, 0, {}},
      {"beyond the announced names", true, 2, {"karvelo", "karvelo-verify"}},
      {"a name not registered here", true, 1, {"karvelo", "karvelo-verifz"}},
  };
  std::uint8_t key_byte = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A channel of its own for each case, on another key.
    const Key key = key_of(key_byte++);
    ChannelMessage open_b = *b.open(key);
    ASSERT_TRUE(a.open(key).ok());
    ASSERT_TRUE(a.receive(open_b).ok());
    remote_id = open_b.channel;
    // Replaces the channel of the previous case, or the one from SetUp. The handles of an earlier
    // case are already gone, since they live only for one pass of the loop.
    channel = a.pop_channel();
    ASSERT_TRUE(channel);
    ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
    ExtensionHandle verify =
        register_name(channel->extensions(), "karvelo-verify");
    // Has to be set before the payload is routed, which happens in the `next()` calls further down
    // and not when `a` receives it.
    channel->extensions().require_announced();
    if (c.options_first) {
      ASSERT_TRUE(a.receive({remote_id, Options{c.remote, std::nullopt}}).ok());
      ASSERT_TRUE(a.receive({remote_id, Extension{0, bytes_of("kept")}}).ok());
    }
    ASSERT_TRUE(a.receive({remote_id, Extension{c.id, bytes_of("x")}}).ok());
    ASSERT_TRUE(a.receive({remote_id, Status{}}).ok());
    // One more message to take when an `Options` was sent; the following call reaches the `Status`
    // and thereby routes the offending payload.
    if (c.options_first) next();
    next();
    if (c.options_first) {
      // A payload routed before the violation is still delivered; the error comes only after it.
      std::optional<Result<Bytes>> kept = run_until(io, karvelo.receive());
      ASSERT_TRUE(kept && kept->ok());
      EXPECT_EQ(**kept, bytes_of("kept"));
    }
    // Both handles must fail, although the payload belonged to neither of them.
    for (ExtensionHandle* handle : {&karvelo, &verify}) {
      std::optional<Result<Bytes>> ended = run_until(io, handle->receive());
      ASSERT_TRUE(ended);
      ASSERT_FALSE(ended->ok());
      EXPECT_EQ(ended->error().message(),
                unannounced_payload_error().message());
      EXPECT_EQ(ended->error().kind(), ErrorKind::kInvalidData);
    }
  }
}

TEST_F(ExtensionTest, PayloadForAGoneReaderIsLostQuietlyWhenRequired) {
  ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
  // Held in an optional so that it can be destroyed in the middle of the test.
  std::optional<ExtensionHandle> verify =
      register_name(channel->extensions(), "karvelo-verify");
  channel->extensions().require_announced();
  // The name stays on file in the registry after its handle has gone. Id 1 therefore still names a
  // registered extension, and "late" is dropped without ending the other handle, which goes on to
  // receive "on".
  verify.reset();
  ASSERT_TRUE(a.receive({remote_id,
                         Options{{"karvelo", "karvelo-verify"}, std::nullopt}})
                  .ok());
  ASSERT_TRUE(a.receive({remote_id, Extension{1, bytes_of("late")}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Extension{0, bytes_of("on")}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Status{}}).ok());
  next();
  next();
  std::optional<Result<Bytes>> payload = run_until(io, karvelo.receive());
  ASSERT_TRUE(payload && payload->ok());
  EXPECT_EQ(**payload, bytes_of("on"));
}

TEST_F(ExtensionTest, DroppingTheChannelEndsHandlesAfterQueuedPayloads) {
  ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
  ASSERT_TRUE(a.receive({remote_id, Options{{"karvelo"}, std::nullopt}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Extension{0, bytes_of("last")}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Status{}}).ok());
  // Comes after the `Status`, and the two `next()` calls stop there, so this payload is never
  // routed and is still in the channel's own queue when the channel goes.
  ASSERT_TRUE(a.receive({remote_id, Extension{0, bytes_of("unread")}}).ok());
  next();
  next();
  // Of the 10 bytes counted, the 6 of "unread" go with the channel, while the 4 of "last" belong
  // to the handle's queue and stay until they are read.
  channel.reset();
  // The unread message in the channel's queue no longer counts.
  EXPECT_EQ(a.budget->pending(), 4u);
  std::optional<Result<Bytes>> payload = run_until(io, karvelo.receive());
  ASSERT_TRUE(payload && payload->ok());
  EXPECT_EQ(**payload, bytes_of("last"));
  // Asked twice because the end must be reported again on every later call. No reason for the
  // connection's end is known here, so the plain message is used.
  for (int i = 0; i < 2; ++i) {
    std::optional<Result<Bytes>> closed = run_until(io, karvelo.receive());
    ASSERT_TRUE(closed);
    ASSERT_FALSE(closed->ok());
    EXPECT_EQ(closed->error().message(), "Channel closed");
    EXPECT_EQ(closed->error().kind(), ErrorKind::kInterrupted);
  }
  EXPECT_EQ(a.budget->pending(), 0u);
}

TEST_F(ExtensionTest, DroppingAHandleReleasesItsUnreadPayloads) {
  std::optional<ExtensionHandle> karvelo =
      register_name(channel->extensions(), "karvelo");
  ASSERT_TRUE(a.receive({remote_id, Options{{"karvelo"}, std::nullopt}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Extension{0, Bytes(1000)}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Status{}}).ok());
  next();
  next();
  // Routing moved the payload to the handle but released nothing; only reading it or dropping the
  // handle does.
  EXPECT_EQ(a.budget->pending(), 1000u);
  karvelo.reset();
  EXPECT_EQ(a.budget->pending(), 0u);
  // Later payloads for it are lost, and not counted.
  ASSERT_TRUE(a.receive({remote_id, Extension{0, Bytes(10)}}).ok());
  ASSERT_TRUE(a.receive({remote_id, Status{}}).ok());
  next();
  EXPECT_EQ(a.budget->pending(), 0u);
}

TEST_F(ExtensionTest, SendingAfterTheEngineIsGoneFailsInterrupted) {
  ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
  // From here on nothing can be queued. The control requests must therefore fail at queuing,
  // rather than wait for an answer that no engine will give.
  a.outbound->close();
  struct Case {
    const char* name;
    std::optional<Result<void>> result;
  } cases[] = {
      {"extension send", run_until(io, karvelo.send(bytes_of("x")))},
      {"channel send", run_until(io, channel->send(Status{}))},
      {"deliver and close", run_until(io, karvelo.deliver_and_close())},
      {"close after peer", run_until(io, karvelo.close_after_peer())},
      {"abort connection", run_until(io, karvelo.abort_connection())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.result);
    ASSERT_FALSE(c.result->ok());
    EXPECT_EQ(c.result->error().message(),
              "Channel error: sending into a closed channel");
    EXPECT_EQ(c.result->error().kind(), ErrorKind::kInterrupted);
  }
  // A registration that announces its name also needs the outbound queue, so it fails as well.
  std::optional<Result<ExtensionHandle>> late =
      run_until(io, channel->register_extension("late"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->ok());
}

TEST_F(ExtensionTest, WaitingSenderWakesWhenTheEngineCancelsAndCloses) {
  ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
  // With room for a single item, the `Options` of one registration is enough to make the next send
  // wait. Nothing takes it out.
  auto full = std::make_shared<OutboundQueue>(io.get_executor(), 1);
  ExtensionRegistry registry(7,
                             ExtensionLinks{io.get_executor(), full, a.budget});
  ExtensionHandle waiting = register_name(registry, "x");  // fills the queue
  std::optional<Result<void>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await waiting.send(bytes_of("blocked"));
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(result);
  // What the engine does when it goes away: close() alone leaves waiting
  // senders parked in Asio 1.22.
  full->cancel();
  // The cancel completes the send that is already waiting, and the close refuses any later one.
  // Both reach the sender as the same closed-channel error.
  full->close();
  io.restart();
  io.poll();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(),
            "Channel error: sending into a closed channel");
}

// Plays the engine's part for control requests: takes the next outbound
// item and answers whether it was carried out.
asio::awaitable<std::optional<ControlRequest::Kind>> answer(
    OutboundQueue& outbound, bool carried_out) {
  // `as_tuple` turns a closed or cancelled queue into an error code instead of an exception, so it
  // can be answered with nullopt like an item of the wrong kind.
  auto [ec, item] = co_await outbound.async_receive(
      asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || !std::holds_alternative<ControlRequest>(item)) {
    co_return std::nullopt;
  }
  // A reference into the local `item`, which must stay alive until the kind has been returned.
  ControlRequest& request = std::get<ControlRequest>(item);
  (void)request.done->try_send(std::error_code{}, carried_out);
  co_return request.kind;
}

TEST_F(ExtensionTest, ControlRequestsFollowQueuedMessagesAndAwaitTheEngine) {
  ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
  sent();
  ASSERT_TRUE(run_until(io, karvelo.send(bytes_of("tail")))->ok());
  std::optional<ControlRequest::Kind> seen;
  // Spawned before the request is made, because `deliver_and_close` finishes only once someone has
  // answered it. The coroutine first runs when `run_until` drives the context.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The message queued first comes out first.
        auto [ec, item] = co_await a.outbound->async_receive(
            asio::experimental::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(std::holds_alternative<ChannelMessage>(item));
        seen = co_await answer(*a.outbound, true);
      },
      asio::detached);
  std::optional<Result<void>> delivered =
      run_until(io, karvelo.deliver_and_close());
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(delivered->ok());
  EXPECT_EQ(seen, ControlRequest::Kind::kDeliverAndClose);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The same exchange answered with false: the request reached the engine but was not
        // carried out, which the handle reports as an error of its own.
        seen = co_await answer(*a.outbound, false);
      },
      asio::detached);
  std::optional<Result<void>> closed =
      run_until(io, karvelo.abort_connection());
  ASSERT_TRUE(closed);
  ASSERT_FALSE(closed->ok());
  EXPECT_EQ(closed->error().message(),
            "Connection ended before the request was carried out");
  EXPECT_EQ(closed->error().kind(), ErrorKind::kInterrupted);
  EXPECT_EQ(seen, ControlRequest::Kind::kAbort);
}

TEST_F(ExtensionTest, UnansweredRequestDroppedByTheEngineFails) {
  ExtensionHandle karvelo = register_name(channel->extensions(), "karvelo");
  // The `Options` must be out of the way, as the coroutine below expects the very next item to be
  // the control request and `std::get` would throw on a message.
  sent();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, item] = co_await a.outbound->async_receive(
            asio::experimental::as_tuple(asio::use_awaitable));
        // The engine goes away without carrying the request out.
        std::get<ControlRequest>(item).done->close();
      },
      asio::detached);
  // Closing the answer channel without a value must end the wait just as an answer of false does,
  // or the caller would hang.
  std::optional<Result<void>> r = run_until(io, karvelo.abort_connection());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind(), ErrorKind::kInterrupted);
}

TEST_F(ExtensionTest, EngineWaitsForRoomWhilePayloadsPileUp) {
  // A limit of 100 bytes is small enough for three payloads of 40 to pass it; the table and the
  // end share this budget.
  auto budget = std::make_shared<InboundBudget>(io.get_executor(), 100);
  End small(io, true, key_of(0xa1), key_of(0xb2));
  small.budget = budget;
  ChannelTable table(ExtensionLinks{io.get_executor(), small.outbound, budget},
                     true);
  std::deque<ProtocolEvent> events;
  ASSERT_TRUE(table.open_local(OpenChannel{secret}, small.keys(), events).ok());
  ChannelMessage open_b = *b.open(secret);
  ASSERT_TRUE(table.dispatch(open_b, small.keys(), events).ok());
  ProtocolChannel ours =
      std::move(std::get<ChannelOpened>(events.back()).channel);
  ExtensionHandle karvelo =
      *std::move(*run_until(io, ours.register_extension("karvelo")));
  ASSERT_TRUE(table
                  .dispatch({open_b.channel, Options{{"karvelo"}, {}}},
                            small.keys(), events)
                  .ok());
  // 3 * 40 = 120 bytes are counted on dispatch, although nothing has been routed or read yet.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(table
                    .dispatch({open_b.channel, Extension{0, Bytes(40)}},
                              small.keys(), events)
                    .ok());
  }
  EXPECT_TRUE(budget->exceeded());
  bool resumed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await budget->wait_for_room();
        resumed = true;
      },
      asio::detached);
  // Sent last so that asking for it makes the channel route all three payloads first.
  ASSERT_TRUE(
      table.dispatch({open_b.channel, Status{}}, small.keys(), events).ok());
  std::optional<std::optional<Message>> options =
      run_until(io, ours.next_message());
  ASSERT_TRUE(options && *options);
  std::optional<std::optional<Message>> status =
      run_until(io, ours.next_message());
  ASSERT_TRUE(status && *status);
  EXPECT_FALSE(resumed);  // routing alone frees nothing
  // Reading one payload brings the count from 120 to 80, below the limit of 100, and the extra
  // poll gives the woken waiter its turn.
  ASSERT_TRUE(run_until(io, karvelo.receive())->ok());
  io.poll();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(budget->pending(), 80u);
}

}  // namespace
}  // namespace karvelo::wire
