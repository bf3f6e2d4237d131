// The sender's connecting, run in this process against loopback ports that
// accept, refuse or never answer; the intervals are shortened or lengthened
// so that each case says which attempt had to start, not how fast it was.
#include "send/run_send.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback.h"
#include "testing/run_task.h"

namespace karvelo::send {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Longer than any test runs: with it, an attempt starts only because the
// one before it failed, and a silent address is never given up.
constexpr auto kNever = std::chrono::hours(1);

// A listener on 127.0.0.1 that picks the port every address of a case uses.
struct Ports {
  asio::io_context io;
  tcp::acceptor main{io, tcp::endpoint(make_address("127.0.0.1"), 0)};
  std::uint16_t port = main.local_endpoint().port();
};

// Runs connect_first within the test bound; nothing when it did not end.
std::optional<Result<Connection>> connect(
    asio::io_context& io, const std::vector<asio::ip::address>& addrs,
    std::uint16_t port, ConnectTiming timing) {
  return testing::run_until(io, connect_first(addrs, port, timing),
                            std::chrono::seconds(30));
}

TEST(ConnectFirstTest, FirstAddressIsUsedWhenItAnswers) {
  Ports p;
  tcp::acceptor second(p.io, tcp::endpoint(make_address("127.0.0.2"), p.port));
  auto got =
      connect(p.io, {make_address("127.0.0.1"), make_address("127.0.0.2")},
              p.port, {.stagger = kNever, .timeout = kNever});
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_EQ((*got)->endpoint, tcp::endpoint(make_address("127.0.0.1"), p.port));
}

// The refusal starts the second attempt: its head start alone never ends.
TEST(ConnectFirstTest, RefusedAddressStartsTheNextAtOnce) {
  Ports p;
  tcp::socket refusing =
      testing::refusing_port(p.io, make_address("127.0.0.2"), p.port);
  auto got =
      connect(p.io, {make_address("127.0.0.2"), make_address("127.0.0.1")},
              p.port, {.stagger = kNever, .timeout = kNever});
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_EQ((*got)->endpoint, tcp::endpoint(make_address("127.0.0.1"), p.port));
}

// The silent attempt is never given up on its own; the connection is
// handed back only once it has been cancelled and has ended.
TEST(ConnectFirstTest, SilentAddressIsOvertakenAndItsAttemptStopped) {
  Ports p;
  testing::SilentListener silent(p.io, make_address("127.0.0.2"), p.port);
  auto got =
      connect(p.io, {make_address("127.0.0.2"), make_address("127.0.0.1")},
              p.port, {.stagger = 10ms, .timeout = kNever});
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_EQ((*got)->endpoint, tcp::endpoint(make_address("127.0.0.1"), p.port));
  // The accepted end belongs to the connection that was handed back.
  tcp::socket accepted = p.main.accept();
  EXPECT_EQ(accepted.remote_endpoint(), (*got)->socket.local_endpoint());
}

TEST(ConnectFirstTest, EveryFailedAddressIsNamedWithItsCause) {
  Ports p;
  p.main.close();
  const std::string port = std::to_string(p.port);
  const std::string refused = "Connection refused (os error 111)";
  testing::SilentListener silent(p.io, make_address("127.0.0.2"), p.port);
  struct Case {
    const char* name;
    std::vector<asio::ip::address> addrs;
    ConnectTiming timing;
    std::string message;
  } cases[] = {
      // Whole seconds are written as such.
      {"one silent address",
       {make_address("127.0.0.2")},
       {.stagger = kConnectStagger, .timeout = 1s},
       "could not connect to 127.0.0.2:" + port + " (timed out after 1 s)"},
      // The token's order, whichever attempt failed first.
      {"silent, then two that refuse",
       {make_address("127.0.0.2"), make_address("127.0.0.3"),
        make_address("127.0.0.1")},
       {.stagger = kNever, .timeout = 100ms},
       "could not connect to 127.0.0.2:" + port +
           " (timed out after 100 ms), 127.0.0.3:" + port + " (" + refused +
           ") or 127.0.0.1:" + port + " (" + refused + ")"},
  };
  tcp::socket refusing =
      testing::refusing_port(p.io, make_address("127.0.0.3"), p.port);
  tcp::socket also_refusing =
      testing::refusing_port(p.io, make_address("127.0.0.1"), p.port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = connect(p.io, c.addrs, p.port, c.timing);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().message(), c.message);
  }
}

TEST(ConnectFirstTest, NoAddressIsSaidSo) {
  asio::io_context io;
  auto got = connect(io, {}, 9, {});
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(),
            "Could not connect to any address: the token holds none");
}

}  // namespace
}  // namespace karvelo::send
