// The byte stream over the extension, against a real extension registry whose
// outbound queue no engine drains: the test takes the messages out itself
// and routes payloads in as the channel would.
#include "session/extension_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/extension.h"
#include "wire/inbound_budget.h"
#include "wire/queues.h"

namespace karvelo::session {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kChannelId = 3;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return bytes;
}

// One registered extension "karvelo" wrapped as a stream, with the queues
// around it in the test's hands.
class StreamFixture : public ::testing::Test {
 protected:
  StreamFixture()
      : outbound_(std::make_shared<wire::OutboundQueue>(
            io_.get_executor(), wire::kOutboundCapacity)),
        budget_(std::make_shared<wire::InboundBudget>(io_.get_executor())),
        registry_(
            std::in_place, kChannelId,
            wire::ExtensionLinks{io_.get_executor(), outbound_, budget_}) {
    auto handle = run(registry_->register_extension("karvelo"));
    EXPECT_TRUE(handle.ok());
    stream_.emplace(std::move(*handle));
    // The registration's Options message.
    EXPECT_TRUE(take_outbound().has_value());
    registry_->set_remote_names({"karvelo"});
  }

  // Runs `task` to its end on the test's io_context.
  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          result.emplace(co_await std::move(task));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io_.restart();
    io_.run();
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  // Starts `task` and runs what is ready now; `result` is set once the task
  // has ended, which a later poll of the io_context may bring about.
  template <typename T>
  void start(asio::awaitable<T> task, std::optional<T>& result) {
    asio::co_spawn(io_, finish_into(std::move(task), result), asio::detached);
    io_.restart();
    io_.poll();
  }

  template <typename T>
  static asio::awaitable<void> finish_into(asio::awaitable<T> task,
                                           std::optional<T>& result) {
    result.emplace(co_await std::move(task));
  }

  // Hands a payload to the stream as the channel does on arrival.
  void arrive(std::vector<std::uint8_t> payload) {
    budget_->add(payload.size());
    ASSERT_TRUE(registry_->route(wire::Extension{0, std::move(payload)}));
  }

  // The next message in the outbound queue, if one is there.
  std::optional<wire::OutboundItem> take_outbound() {
    std::optional<wire::OutboundItem> item;
    outbound_->try_receive(
        [&](std::error_code, wire::OutboundItem i) { item = std::move(i); });
    return item;
  }

  // The payload of the next outbound message, which must be an extension
  // message of the stream's channel with id 0.
  std::vector<std::uint8_t> take_payload() {
    auto item = take_outbound();
    EXPECT_TRUE(item.has_value());
    if (!item) return {};
    auto& message = std::get<wire::ChannelMessage>(*item);
    EXPECT_EQ(message.channel, kChannelId);
    auto& extension = std::get<wire::Extension>(message.message);
    EXPECT_EQ(extension.id, 0u);
    return extension.message;
  }

  Result<std::size_t> read(std::size_t n, std::vector<std::uint8_t>* into) {
    into->assign(n, 0xee);
    auto r = run(stream_->read(*into));
    if (r) into->resize(*r);
    return r;
  }

  Result<std::size_t> write(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() <= wire::kSmallMessage) return run(stream_->write(bytes));
    // A large message waits until the queue has emptied: the test plays
    // the engine that answers the request sent ahead of it.
    std::optional<Result<std::size_t>> result;
    start(stream_->write(bytes), result);
    auto item = take_outbound();
    auto* request = item ? std::get_if<wire::ControlRequest>(&*item) : nullptr;
    EXPECT_TRUE(request &&
                request->kind == wire::ControlRequest::Kind::kReached);
    if (request) request->done->try_send(std::error_code{}, true);
    io_.poll();
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : Error::other("write did not end");
  }

  asio::io_context io_;
  std::shared_ptr<wire::OutboundQueue> outbound_;
  std::shared_ptr<wire::InboundBudget> budget_;
  std::optional<wire::ExtensionRegistry> registry_;
  std::optional<ExtensionStream> stream_;
};

TEST_F(StreamFixture, ReadsNeverJoinTwoPayloads) {
  arrive(pattern(100, 1));
  arrive(pattern(100, 2));
  std::vector<std::uint8_t> got;
  ASSERT_EQ(*read(512, &got), 100u);
  EXPECT_EQ(got, pattern(100, 1));
  ASSERT_EQ(*read(512, &got), 100u);
  EXPECT_EQ(got, pattern(100, 2));
}

// An empty payload is no end of the stream: a read never returns 0 for it,
// however the empty ones fall among the others.
TEST_F(StreamFixture, EmptyPayloadsArePassedOver) {
  arrive({});
  arrive(pattern(10, 1));
  arrive({});
  arrive({});
  arrive(pattern(3, 2));
  std::vector<std::uint8_t> got;
  ASSERT_EQ(*read(512, &got), 10u);
  EXPECT_EQ(got, pattern(10, 1));
  ASSERT_EQ(*read(512, &got), 3u);
  EXPECT_EQ(got, pattern(3, 2));
  EXPECT_EQ(budget_->pending(), 0u);
}

TEST_F(StreamFixture, ReadsOfTheBlockSizeTakeEachPayloadInWholeBlocks) {
  struct Case {
    std::size_t payload;
    int reads;
  };
  // A header block, a full data buffer, the end-of-archive marker.
  const Case cases[] = {{512, 1}, {8192, 16}, {1024, 2}};
  for (const auto& c : cases) arrive(pattern(c.payload, 9));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<std::uint8_t> joined, got;
    for (int i = 0; i < c.reads; ++i) {
      ASSERT_EQ(*read(512, &got), 512u);
      joined.insert(joined.end(), got.begin(), got.end());
    }
    EXPECT_EQ(joined, pattern(c.payload, 9));
  }
  EXPECT_EQ(budget_->pending(), 0u);
}

TEST_F(StreamFixture, ShortReadsKeepTheRestOfThePayload) {
  arrive(pattern(512, 5));
  std::vector<std::uint8_t> joined, got;
  for (std::size_t expected : {100, 100, 100, 100, 100, 12}) {
    ASSERT_EQ(*read(100, &got), expected);
    joined.insert(joined.end(), got.begin(), got.end());
  }
  EXPECT_EQ(joined, pattern(512, 5));
}

TEST_F(StreamFixture, ReadWaitsForTheNextPayload) {
  std::vector<std::uint8_t> buffer(64);
  std::optional<Result<std::size_t>> result;
  start(stream_->read(buffer), result);
  EXPECT_FALSE(result.has_value());
  arrive(pattern(10, 3));
  io_.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(**result, 10u);
}

TEST_F(StreamFixture, EachWriteIsOneMessageOfAtMostTheLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t taken;
  };
  const Case cases[] = {
      {"header block", 512, 512},
      {"data buffer", 8192, 8192},
      {"limit exactly", kMaxWrite, kMaxWrite},
      {"above the limit", 5000000, 4194288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = pattern(c.size, 4);
    ASSERT_EQ(*write(bytes), c.taken);
    EXPECT_EQ(take_payload(), std::vector<std::uint8_t>(
                                  bytes.begin(), bytes.begin() + c.taken));
    EXPECT_FALSE(take_outbound().has_value());
  }
}

TEST_F(StreamFixture, WriteWaitsWhileTheOutboundQueueIsFull) {
  for (std::size_t i = 0; i < wire::kOutboundCapacity; ++i) {
    ASSERT_EQ(*write(pattern(10)), 10u);  // fills the places
  }
  auto second = pattern(20, 1);
  std::optional<Result<std::size_t>> result;
  start(stream_->write(second), result);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(take_payload(), pattern(10));
  io_.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(**result, 20u);
  for (std::size_t i = 1; i < wire::kOutboundCapacity; ++i) {
    EXPECT_EQ(take_payload(), pattern(10));
  }
  EXPECT_EQ(take_payload(), second);
}

TEST_F(StreamFixture, ReadAfterTheChannelIsGoneFailsEveryTime) {
  arrive(pattern(30));
  registry_.reset();  // the channel's owner drops the channel
  std::vector<std::uint8_t> got;
  ASSERT_EQ(*read(512, &got), 30u);  // what arrived before still comes
  for (int i = 0; i < 2; ++i) {
    auto r = read(512, &got);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Channel closed");
    EXPECT_EQ(r.error().kind(), ErrorKind::kInterrupted);
  }
}

TEST_F(StreamFixture, WriteAfterTheEngineIsGoneFails) {
  outbound_->close();
  auto r = write(pattern(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Channel error: sending into a closed channel");
  EXPECT_EQ(r.error().kind(), ErrorKind::kInterrupted);
}

}  // namespace
}  // namespace karvelo::session
