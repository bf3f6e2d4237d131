// The accept loop and the tasks in which connections prove the token, in one
// io_context over 127.0.0.1: strangers that stay silent, send garbage or hold
// another key end alone by their deadline, senders with the token are
// admitted in order beside them, the bound on pending connections drops the
// oldest, and a sender beyond the waiting room is turned away. Every wait is
// bounded; deadlines are generous where the right sender must beat them.
#include "recv/admission.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace karvelo::recv {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kBound = std::chrono::seconds(60);

Secret<32> random_secret() {
  Secret<32> s;
  randombytes_buf(s.data(), s.size());
  return s;
}

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Starts the accept loop on 127.0.0.1 under `rules`, with room for
  // `waiting` admitted senders.
  void start(AdmissionRules rules, std::size_t waiting = kMaxWaiting) {
    tcp::acceptor acceptor(io_,
                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint_ = acceptor.local_endpoint();
    admitted_ = make_admitted_queue(io_.get_executor(), waiting);
    asio::co_spawn(
        io_, admit_connections(std::move(acceptor), secret_, admitted_, rules),
        asio::detached);
  }

  // A plain connection that does only what the test makes it do.
  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect(endpoint_);
    return socket;
  }

  // A peer running the session's opening as the initiating end with
  // `secret`; its result lands in `*out`. Returns its local endpoint.
  tcp::endpoint start_sender(
      const Secret<32>& secret,
      std::shared_ptr<std::optional<Result<session::Session>>> out,
      wire::ProtocolTiming timing = {}) {
    tcp::socket socket = connect();
    tcp::endpoint local = socket.local_endpoint();
    auto task =
        [](tcp::socket s, Secret<32> key, wire::ProtocolTiming t,
           std::shared_ptr<std::optional<Result<session::Session>>> result)
        -> asio::awaitable<void> {
      result->emplace(co_await session::open_session(std::move(s), key,
                                                     /*is_initiator=*/true, t));
    };
    asio::co_spawn(io_, task(std::move(socket), secret, timing, std::move(out)),
                   asio::detached);
    return local;
  }

  // Reads from `socket` until the receiver ends the connection; `*closed`
  // is set then.
  void watch_for_close(tcp::socket& socket, std::shared_ptr<bool> closed) {
    auto task = [](tcp::socket& s,
                   std::shared_ptr<bool> flag) -> asio::awaitable<void> {
      std::array<std::uint8_t, 4096> buffer;
      for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(buffer), kAsTuple);
        if (ec) break;
      }
      *flag = true;
    };
    asio::co_spawn(io_, task(socket, std::move(closed)), asio::detached);
  }

  void run_until(const std::function<bool()>& until) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(50ms);
    }
  }

  // Runs what is ready now, without waiting.
  void settle() {
    io_.restart();
    io_.poll();
  }

  // The senders admitted so far, in order.
  std::vector<Admitted> take_admitted() {
    std::vector<Admitted> out;
    while (admitted_->try_receive([&](std::error_code ec, Admission a) {
      if (!ec && std::holds_alternative<Admitted>(a)) {
        out.push_back(std::get<Admitted>(std::move(a)));
      }
    })) {
    }
    return out;
  }

  // Whether `socket` is still open at the receiver's end: nothing to read,
  // no end of stream.
  static bool still_open(tcp::socket& socket) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    std::array<std::uint8_t, 64> buffer;
    socket.read_some(asio::buffer(buffer), ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  asio::io_context io_;
  Secret<32> secret_ = random_secret();
  tcp::endpoint endpoint_;
  std::shared_ptr<AdmittedQueue> admitted_;
};

using Opened = std::shared_ptr<std::optional<Result<session::Session>>>;

Opened new_opened() {
  return std::make_shared<std::optional<Result<session::Session>>>();
}

// The three kinds of stranger stay connected while the sender with the
// token connects; it is admitted at once, and each stranger's connection
// ends alone by the deadline (or before, when what it sent cannot start a
// handshake) without a trace in the queue.
TEST_F(AdmissionTest, StrangersEndAloneWhileTheSenderWithTheTokenIsAdmitted) {
  start({.deadline = 2s, .max_pending = kMaxPending});
  tcp::socket silent = connect();
  tcp::socket garbage = connect();
  const std::vector<std::uint8_t> oversized = {0xff, 0xff, 0xff, 0xff,
                                               0xff, 0xff, 0xff, 0x7f};
  asio::write(garbage, asio::buffer(oversized));
  // Its keepalives make a closed receiver answer with a reset at once.
  Opened other = new_opened();
  start_sender(random_secret(), other, {.keepalive = 50ms});

  Opened right = new_opened();
  tcp::endpoint sender = start_sender(secret_, right);
  run_until([&] { return right->has_value(); });
  ASSERT_TRUE(right->has_value());
  ASSERT_TRUE(right->value().ok()) << right->value().error().chain();
  run_until([&] { return admitted_->ready(); });
  std::vector<Admitted> admitted = take_admitted();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].peer, sender);

  auto silent_closed = std::make_shared<bool>(false);
  auto garbage_closed = std::make_shared<bool>(false);
  watch_for_close(silent, silent_closed);
  watch_for_close(garbage, garbage_closed);
  run_until(
      [&] { return *silent_closed && *garbage_closed && other->has_value(); });
  {
    SCOPED_TRACE("connects and sends nothing");
    EXPECT_TRUE(*silent_closed);
  }
  {
    SCOPED_TRACE("sends an oversized frame length");
    EXPECT_TRUE(*garbage_closed);
  }
  {
    SCOPED_TRACE("completes the handshake with another secret");
    ASSERT_TRUE(other->has_value());
    EXPECT_FALSE(other->value().ok());
  }
  EXPECT_TRUE(take_admitted().empty());
}

// With room for two pending connections, a third drops the oldest, and the
// sender with the token drops the next oldest and is admitted.
TEST_F(AdmissionTest, NewConnectionBeyondTheBoundDropsTheOldestPending) {
  start({.deadline = 60s, .max_pending = 2});
  std::vector<tcp::socket> strangers;
  std::vector<std::shared_ptr<bool>> closed;
  for (int i = 0; i < 3; ++i) {
    strangers.push_back(connect());
    closed.push_back(std::make_shared<bool>(false));
  }
  // They are accepted in the order they connected.
  watch_for_close(strangers[0], closed[0]);
  run_until([&] { return *closed[0]; });
  EXPECT_TRUE(*closed[0]);
  EXPECT_TRUE(still_open(strangers[1]));
  EXPECT_TRUE(still_open(strangers[2]));

  Opened right = new_opened();
  tcp::endpoint sender = start_sender(secret_, right);
  run_until([&] { return admitted_->ready(); });
  std::vector<Admitted> admitted = take_admitted();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].peer, sender);
  watch_for_close(strangers[1], closed[1]);
  run_until([&] { return *closed[1]; });
  EXPECT_TRUE(*closed[1]);
  EXPECT_TRUE(still_open(strangers[2]));
}

// Senders that proved the token wait in order; one beyond the waiting room
// is turned away with a reset, which ends its session.
TEST_F(AdmissionTest, SenderBeyondTheWaitingRoomIsTurnedAway) {
  start({}, /*waiting=*/1);
  Opened first = new_opened();
  tcp::endpoint first_peer = start_sender(secret_, first);
  run_until([&] { return admitted_->ready(); });
  Opened second = new_opened();
  start_sender(secret_, second);
  run_until([&] { return second->has_value(); });
  ASSERT_TRUE(second->has_value());
  ASSERT_TRUE(second->value().ok()) << second->value().error().chain();

  std::optional<Result<std::size_t>> read;
  auto reader =
      [](session::Session& s,
         std::optional<Result<std::size_t>>& out) -> asio::awaitable<void> {
    std::array<std::uint8_t, 16> buffer;
    out.emplace(co_await s.stream.read(buffer));
  };
  asio::co_spawn(io_, reader(second->value().value(), read), asio::detached);
  run_until([&] { return read.has_value(); });
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->ok());

  std::vector<Admitted> admitted = take_admitted();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].peer, first_peer);
}

}  // namespace
}  // namespace karvelo::recv
