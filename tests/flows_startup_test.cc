// Start-up of both flows, run through the built binary: the receiver's folder
// checks and probe, token and listening port, its line for a host without an
// address, and the sender's connection attempts. Everything connects over
// loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receiver.h"
#include "subprocess.h"
#include "testing/loopback.h"
#include "testing/scratch_dir.h"
#include "token/addresses.h"
#include "token/token.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using asio::ip::make_address;
using asio::ip::tcp;

// A frame length prefix above the largest frame body: the peer's session
// cannot go on after it.
const std::vector<std::uint8_t> kOversizedFrame = {0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0x7f};

// Accepts one connection on `listening` and sends it an oversized frame.
void refuse_session(tcp::acceptor& listening) {
  tcp::socket peer = listening.accept();
  asio::write(peer, asio::buffer(kOversizedFrame));
}

// Whether the other end ends the connection (an end of stream or a reset)
// within the bound, what it sends meanwhile discarded.
bool closed_by_peer(tcp::socket& socket) {
  char buffer[4096];
  for (;;) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, testing::kWaitMillis) <= 0) return false;
    if (::recv(socket.native_handle(), buffer, sizeof buffer, 0) <= 0) {
      return true;
    }
  }
}

Token token_for(std::vector<asio::ip::address> addrs, std::uint16_t port) {
  Token t;
  t.addrs = std::move(addrs);
  t.secret.data()[0] = 42;
  t.port = port;
  return t;
}

TEST(RecvStartupTest, NonEmptyFolderIsRefusedBeforeAnyToken) {
  testing::ScratchDir dir;
  testing::write_file(dir / ".hidden", "x");
  auto o = testing::run_binary({"karvelo", "recv", dir.path()});
  EXPECT_EQ(o.err, "Directory is not empty or does not exist\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

TEST(RecvStartupTest, RegularFileFailsWithTheSystemError) {
  testing::ScratchDir dir;
  testing::write_file(dir / "file", "x");
  auto o = testing::run_binary({"karvelo", "recv", dir / "file"});
  EXPECT_EQ(o.err, "could not create folder `" + (dir / "file") +
                       "`: File exists (os error 17)\n");
  EXPECT_EQ(o.status, 1);
}

TEST(RecvStartupTest,
     MissingNestedFolderIsCreatedAndTokenNamesTheListeningPort) {
  testing::ScratchDir dir;
  std::string target = dir / "a/b/c";
  testing::Child recv({"karvelo", "recv", target});
  ASSERT_TRUE(recv.started());
  EXPECT_EQ(recv.next_err_line(), "write into folder " + target);
  EXPECT_EQ(recv.next_err_line(), "token to copy to peer:");
  auto text = recv.next_err_line();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(fs::is_directory(target));
  auto token = Token::decode(*text);
  ASSERT_TRUE(token.ok());
  auto host = token::find_addresses();
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(token->addrs, *host);
  ASSERT_NE(token->port, 0);

  // The receiver listens on every IPv4 interface, so loopback reaches it.
  asio::io_context io;
  tcp::socket peer(io);
  asio::error_code ec;
  peer.connect(tcp::endpoint(make_address("127.0.0.1"), token->port), ec);
  ASSERT_FALSE(ec) << ec.message();
  // A peer that announces an oversized frame instead of a handshake has
  // its connection ended at once; it never proved the token, so the
  // receiver says nothing of it and goes on.
  asio::write(peer, asio::buffer(kOversizedFrame));
  EXPECT_TRUE(closed_by_peer(peer));
  recv.kill();
  auto o = recv.finish();
  EXPECT_EQ(o.err, "");
}

// Folders the receiver could not write into are refused before the token,
// with what is missing and the path. Modes do not stop root, so that case
// is skipped as root; a read-only file system stops everyone.
TEST(RecvStartupTest, FolderItCannotWriteIsRefusedBeforeAnyToken) {
  if (::geteuid() == 0) GTEST_SKIP() << "modes do not stop root";
  testing::ScratchDir dir;
  std::string target = dir / "dst";
  fs::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0500), 0);
  auto o = testing::run_binary({"karvelo", "recv", target});
  ::chmod(target.c_str(), 0700);
  EXPECT_EQ(o.err, "cannot write into `" + target +
                       "`: Permission denied (os error 13)\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(RecvStartupTest, FolderOnAReadOnlyFileSystemIsRefusedBeforeAnyToken) {
  testing::ScratchDir dir;
  std::string target = dir / "dst";
  fs::create_directory(target);
  if (::mount("karvelo-test", target.c_str(), "tmpfs", MS_RDONLY, nullptr) !=
      0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  auto o = testing::run_binary({"karvelo", "recv", target});
  ::umount2(target.c_str(), MNT_DETACH);
  EXPECT_EQ(o.err, "cannot write into `" + target +
                       "`: Read-only file system (os error 30)\n");
  EXPECT_EQ(o.status, 1);
}

// In a network namespace of its own the receiver sees only a loopback
// interface: its token holds no address, and it says so before the token.
TEST(RecvStartupTest, HostWithoutAddressSaysSoBeforeTheToken) {
  testing::ScratchDir dir;
  std::string target = dir / "dst";
  std::unique_ptr<testing::Child> recv;
  // The namespace is the spawning thread's alone, and the child's.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) == 0) {
      recv = std::make_unique<testing::Child>(
          std::vector<std::string>{"karvelo", "recv", target});
    }
  }).join();
  if (!recv) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(recv->next_err_line(), "write into folder " + target);
  EXPECT_EQ(recv->next_err_line(), testing::kNoAddress);
  EXPECT_EQ(recv->next_err_line(), "token to copy to peer:");
  auto text = recv->next_err_line();
  ASSERT_TRUE(text.has_value());
  auto token = Token::decode(*text);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(token->addrs.empty());
  recv->kill();
}

TEST(RecvStartupTest, TwoRunsDrawDifferentSecrets) {
  testing::ScratchDir dir;
  std::string secrets[2];
  for (int i = 0; i < 2; ++i) {
    std::string target = dir / std::to_string(i);
    testing::Child recv({"karvelo", "recv", target});
    recv.next_err_line();
    recv.next_err_line();
    auto text = recv.next_err_line();
    ASSERT_TRUE(text.has_value());
    auto token = Token::decode(*text);
    ASSERT_TRUE(token.ok());
    secrets[i].assign(token->secret.data(), token->secret.data() + 32);
    recv.kill();
  }
  EXPECT_NE(secrets[0], secrets[1]);
}

// The first address refuses, the second accepts: the sender says nothing
// of the first. The same holds for a first address that never answers,
// which the second overtakes once the first has had its head start.
TEST(SendStartupTest, AddressThatRefusesOrStaysSilentIsSkippedSilently) {
  struct Case {
    const char* name;
    bool silent;  // else refusing
  } cases[] = {
      {"refuses", false},
      {"never answers", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor listening(io, tcp::endpoint(make_address("127.0.0.1"), 0));
    std::uint16_t port = listening.local_endpoint().port();
    std::optional<tcp::socket> refusing;
    std::optional<testing::SilentListener> silent;
    if (c.silent) {
      silent.emplace(io, make_address("127.0.0.2"), port);
    } else {
      refusing.emplace(
          testing::refusing_port(io, make_address("127.0.0.2"), port));
    }
    Token t =
        token_for({make_address("127.0.0.2"), make_address("127.0.0.1")}, port);
    testing::ScratchDir src;
    testing::Child send({"karvelo", "send", src.path(), t.encode()});
    refuse_session(listening);
    auto o = send.finish();
    EXPECT_EQ(o.err,
              "send folder " + src.path() +
                  "\nnew connection to 127.0.0.1:" + std::to_string(port) +
                  "\nMessage length above max allowed size\n");
    EXPECT_EQ(o.status, 1);
  }
}

TEST(SendStartupTest, Ipv6PeerIsWrittenInBrackets) {
  asio::io_context io;
  tcp::acceptor listening(io);
  asio::error_code ec;
  listening.open(tcp::v6(), ec);
  if (!ec) listening.bind(tcp::endpoint(make_address("::1"), 0), ec);
  if (!ec) listening.listen(8, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  std::uint16_t port = listening.local_endpoint().port();
  Token t = token_for({make_address("::1")}, port);
  testing::ScratchDir src;
  testing::Child send({"karvelo", "send", src.path(), t.encode()});
  refuse_session(listening);
  auto o = send.finish();
  EXPECT_EQ(o.err, "send folder " + src.path() +
                       "\nnew connection to [::1]:" + std::to_string(port) +
                       "\nMessage length above max allowed size\n");
}

TEST(SendStartupTest, NoAddressMeansNoConnection) {
  Token t = token_for({}, 9);
  testing::ScratchDir src;
  auto o = testing::run_binary({"karvelo", "send", src.path(), t.encode()});
  EXPECT_EQ(o.err, "send folder " + src.path() +
                       "\nCould not connect to any address: the token holds "
                       "none\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

}  // namespace
}  // namespace karvelo
