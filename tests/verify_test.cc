// Whole transfers through a relay on loopback that can change the stream
// on the way: with one bit flipped in what the sender wrote both ends must
// fail and neither may say "done"; with the receiver's replies lost after
// the archive, the sender must fail although the receiver took everything.
// The relay runs on a thread of its own; every wait is bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receiver.h"
#include "subprocess.h"
#include "testing/scratch_dir.h"
#include "token/token.h"

// GCC 12 asks for every field of a designated initializer, even those
// with defaults; the cases below name only what they change.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

// One byte changed on the way: XORed with `mask` at offset `at` of one
// direction.
struct Flip {
  std::uint64_t at;
  std::uint8_t mask = 1;
};

// What the relay does to the bytes it carries.
struct Meddling {
  // Changes in what the sender wrote, and in what the receiver wrote.
  std::vector<Flip> to_receiver;
  std::vector<Flip> to_sender;
  // Drops every byte of the receiver once the sender has sent this many.
  std::optional<std::uint64_t> mute_replies_after;
  // Holds the receiver's bytes from this offset on back for `hold_for`,
  // changing none.
  std::optional<std::uint64_t> hold_replies_at;
  std::chrono::milliseconds hold_for{0};
};

// Where the messages of a session's start lie in each direction, counted
// from the first byte: the handshake messages in clear (each end names
// "karvelo-verify" in its authenticated payload), then, encrypted with a
// stream cipher that keeps every byte in its place, the channel's `Open`
// (70 bytes) and the one `Options`, naming "karvelo" and "karvelo-verify"
// (27 bytes).
struct StartLayout {
  std::uint64_t encrypted;  // the first encrypted byte
  std::uint64_t options() const { return encrypted + 70; }
  // The channel byte of its header, after its one-byte length.
  std::uint64_t options_channel() const { return options() + 1; }
  // The last letter of "karvelo-verify" in it.
  std::uint64_t verify_name_end() const { return options() + 26; }
};
// Sender: message 1 (59 bytes) and message 3 (107); receiver: message 2
// (138 bytes behind a length of two bytes).
constexpr StartLayout kSenderStart{59 + 107};
constexpr StartLayout kReceiverStart{2 + 138};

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
    const std::vector<Flip>& flips =
        forward ? meddling_.to_receiver : meddling_.to_sender;
    bool held = false;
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
      for (const Flip& flip : flips) {
        if (flip.at >= offset && flip.at < offset + n) {
          buffer[flip.at - offset] ^= flip.mask;
        }
      }
      std::size_t at = 0;
      if (!forward && !held && meddling_.hold_replies_at &&
          *meddling_.hold_replies_at < offset + n) {
        // What comes before the held byte goes on at once.
        held = true;
        at = static_cast<std::size_t>(
            std::max(*meddling_.hold_replies_at, offset) - offset);
        asio::write(to, asio::buffer(buffer.data(), at), ec);
        if (ec) break;
        std::this_thread::sleep_for(meddling_.hold_for);
      }
      offset += n;
      if (forward) {
        forwarded_ = offset;
      } else if (meddling_.mute_replies_after &&
                 forwarded_ >= *meddling_.mute_replies_after) {
        continue;
      }
      asio::write(to, asio::buffer(buffer.data() + at, n - at), ec);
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
  Relay relay(recv.port, {.to_receiver = {{2000000}}});
  auto sent = testing::run_binary(
      {"karvelo", "send", src(), token_via(recv, relay.port())});
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_FALSE(says_done(sent.err)) << sent.err;
  EXPECT_NE(sent.err.find("receiver did not confirm the archive"),
            std::string::npos)
      << sent.err;

  auto got = recv.child.finish();
  EXPECT_EQ(got.status, 1) << got.err;
  EXPECT_FALSE(says_done(got.err)) << got.err;
  EXPECT_TRUE(got.err.ends_with(
      "the connection was changed on the way: the archive does not match "
      "what the sender sent\n"))
      << got.err;
}

// A relay that loses the receiver's replies once the archive has passed
// (as one that closes on the sender's half-close would): the receiver took
// everything and says so, but the sender never saw a receipt.
TEST_F(VerifyTest, LostReceiptFailsTheSender) {
  testing::Receiver recv(dst());
  Relay relay(recv.port, {.mute_replies_after = 4 * 1024 * 1024});
  auto sent = testing::run_binary(
      {"karvelo", "send", src(), token_via(recv, relay.port())});
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_FALSE(says_done(sent.err)) << sent.err;
  EXPECT_NE(sent.err.find("receiver did not confirm the archive"),
            std::string::npos)
      << sent.err;
  recv.expect_transfer(dst());
}

// The announcements of "karvelo-verify" in the channel's `Options` travel
// where the relay can change them; each end knows from the other's
// authenticated handshake that it verifies, so changing or losing them,
// with a bit of the file changed as well, fails both ends, and no end
// prints "done" or takes the other for one that does not verify. An
// `Options` sent to another channel is dropped there; the end that then
// meets a payload on a name it never saw says so, which also shows that
// the offsets land where they should.
TEST_F(VerifyTest, ChangedAnnouncementsCannotSwitchVerificationOff) {
  const Flip file_bit{2000000};
  const std::string unannounced =
      "the connection was changed on the way: the peer sent on an extension "
      "its announcements did not name";
  struct Case {
    const char* name;
    Meddling meddling;
    std::string receiver_says;  // a part of its last line; empty: "done"
    std::string sender_says;    // a part of its last line
  } cases[] = {
      {"verify renamed on both sides, a file bit flipped",
       {.to_receiver = {{kSenderStart.verify_name_end(), 3}, file_bit},
        .to_sender = {{kReceiverStart.verify_name_end(), 3}}},
       unannounced,
       "the connection was changed on the way"},
      {"the sender's announcement sent to another channel, a file bit "
       "flipped",
       {.to_receiver = {{kSenderStart.options_channel(), 0x20}, file_bit}},
       unannounced,
       // While it still writes the archive, or waits for the receipt.
       "the connection was reset"},
      {"the receiver's announcement sent to another channel, a file bit "
       "flipped",
       {.to_receiver = {file_bit},
        .to_sender = {{kReceiverStart.options_channel(), 0x20}}},
       "the connection was changed on the way: the archive does not match "
       "what the sender sent",
       "the connection was changed on the way"},
      // Only the receipt is lost: the receiver verified everything.
      {"the receiver's announcement sent to another channel",
       {.to_sender = {{kReceiverStart.options_channel(), 0x20}}},
       "",
       unannounced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir out;
    const std::string dst = out / "dst";
    testing::Receiver recv(dst);
    Relay relay(recv.port, c.meddling);
    auto sent = testing::run_binary(
        {"karvelo", "send", src(), token_via(recv, relay.port())});
    EXPECT_EQ(sent.status, 1) << sent.err;
    EXPECT_FALSE(says_done(sent.err)) << sent.err;
    EXPECT_EQ(sent.err.find("does not verify"), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find(c.sender_says), std::string::npos) << sent.err;
    if (c.receiver_says.empty()) {
      recv.expect_transfer(dst);
      continue;
    }
    auto got = recv.child.finish();
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_FALSE(says_done(got.err)) << got.err;
    EXPECT_EQ(got.err.find("does not verify"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find(c.receiver_says), std::string::npos) << got.err;
  }
}

// Holding the receiver's announcements back changes nothing of what either
// end decides: the decision was made in the handshake.
TEST_F(VerifyTest, DelayedAnnouncementChangesNothing) {
  testing::Receiver recv(dst());
  Relay relay(recv.port, {.hold_replies_at = kReceiverStart.options(),
                          .hold_for = std::chrono::milliseconds(500)});
  auto sent = testing::run_binary(
      {"karvelo", "send", src(), token_via(recv, relay.port())});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(says_done(sent.err)) << sent.err;
  EXPECT_EQ(sent.err.find("does not verify"), std::string::npos) << sent.err;
  recv.expect_transfer(dst());
}

}  // namespace
}  // namespace karvelo
