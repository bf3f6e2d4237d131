// Whole transfers through a relay on loopback that can change the stream
// on the way: with one bit flipped in what the sender wrote both ends must
// fail and neither may say "done"; with the receiver's replies lost after
// the archive, the sender must fail although the receiver took everything.
// The relay runs on a thread of its own; every wait is bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "receiver.h"
#include "subprocess.h"
#include "testing/scratch_dir.h"
#include "token/token.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

// What the relay does to the bytes it carries.
struct Meddling {
  // Flips the lowest bit of the sender's byte at this offset.
  std::optional<std::uint64_t> flip_at;
  // Drops every byte of the receiver once the sender has sent this many.
  std::optional<std::uint64_t> mute_replies_after;
};

// Relays one connection from 127.0.0.1:port() to 127.0.0.1:`to`.
class Relay {
 public:
  Relay(std::uint16_t to, Meddling meddling)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        to_(to),
        meddling_(meddling) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void run() {
    std::error_code ec;
    tcp::socket sender = acceptor_.accept(ec);
    if (ec) return;
    tcp::socket receiver(io_);
    receiver.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), to_),
                     ec);
    if (ec) return;
    std::thread back([&] { pump(receiver, sender, false); });
    pump(sender, receiver, true);
    back.join();
  }

  // Copies `from` to `to` until `from` ends, then half-closes `to`. A reset
  // is passed on as a reset: `to` is shut both ways (which ends the other
  // pump's read of it) and closes without lingering once both pumps are
  // done. Neither pump closes a socket the other one uses.
  void pump(tcp::socket& from, tcp::socket& to, bool forward) {
    std::array<std::uint8_t, 16384> buffer;
    std::uint64_t offset = 0;
    for (;;) {
      std::error_code ec;
      std::size_t n = from.read_some(asio::buffer(buffer), ec);
      if (ec && ec != asio::error::eof) {
        // Straight on the descriptor: the socket object's own state is
        // the other pump's to read.
        const int fd = to.native_handle();
        const ::linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (ec) break;
      if (forward) {
        if (meddling_.flip_at && *meddling_.flip_at >= offset &&
            *meddling_.flip_at < offset + n) {
          buffer[*meddling_.flip_at - offset] ^= 1;
        }
        offset += n;
        forwarded_ = offset;
      } else if (meddling_.mute_replies_after &&
                 forwarded_ >= *meddling_.mute_replies_after) {
        continue;
      }
      asio::write(to, asio::buffer(buffer.data(), n), ec);
      if (ec) break;
    }
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t to_;
  Meddling meddling_;
  std::atomic<std::uint64_t> forwarded_ = 0;
  std::thread thread_;
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The token of `recv`, naming the relay instead.
std::string token_via(const testing::Receiver& recv, std::uint16_t port) {
  Token token;
  token.addrs = {asio::ip::make_address("127.0.0.1")};
  token.port = port;
  token.secret = recv.secret;
  return token.encode();
}

bool says_done(const std::string& err) {
  return err.find("\ndone\n") != std::string::npos;
}

class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() {
    fs::create_directories(src());
    std::string data(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    testing::write_file(src() + "/big", data);
    testing::write_file(src() + "/small", "small");
  }
  std::string src() const { return tmp_ / "src"; }
  std::string dst() const { return tmp_ / "dst"; }

  testing::ScratchDir tmp_;
};

TEST_F(VerifyTest, UntouchedRelayDeliversAndBothEndsSayDone) {
  testing::Receiver recv(dst());
  Relay relay(recv.port, {});
  auto sent = testing::run_binary(
      {"karvelo", "send", src(), token_via(recv, relay.port())});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(says_done(sent.err)) << sent.err;
  recv.expect_transfer(dst());
  EXPECT_EQ(file_bytes(dst() + "/big"), file_bytes(src() + "/big"));
}

// An attacker on the way who cannot read the stream can still flip chosen
// bits of it: the archive then differs from what the sender sent, and
// both ends must say so.
TEST_F(VerifyTest, OneFlippedBitFailsBothEnds) {
  testing::Receiver recv(dst());
  Relay relay(recv.port, {.flip_at = 2000000, .mute_replies_after = {}});
  auto sent = testing::run_binary(
      {"karvelo", "send", src(), token_via(recv, relay.port())});
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_FALSE(says_done(sent.err)) << sent.err;
  EXPECT_TRUE(sent.err.ends_with("receiver did not confirm the archive\n"))
      << sent.err;

  auto got = recv.child.finish();
  EXPECT_EQ(got.status, 1) << got.err;
  EXPECT_FALSE(says_done(got.err)) << got.err;
  EXPECT_TRUE(
      got.err.ends_with("archive does not match what the sender sent\n"))
      << got.err;
}

// A relay that loses the receiver's replies once the archive has passed
// (as one that closes on the sender's half-close would): the receiver took
// everything and says so, but the sender never saw a receipt.
TEST_F(VerifyTest, LostReceiptFailsTheSender) {
  testing::Receiver recv(dst());
  Relay relay(recv.port,
              {.flip_at = {}, .mute_replies_after = 4 * 1024 * 1024});
  auto sent = testing::run_binary(
      {"karvelo", "send", src(), token_via(recv, relay.port())});
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_FALSE(says_done(sent.err)) << sent.err;
  EXPECT_TRUE(sent.err.ends_with("receiver did not confirm the archive\n"))
      << sent.err;
  recv.expect_transfer(dst());
}

}  // namespace
}  // namespace karvelo
