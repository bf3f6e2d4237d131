// Whole transfers with the built binary: a receiver and one or more senders
// as separate processes over loopback. The receiver's token names this
// host's interface addresses, which a test never connects to; each test
// rewrites the token's addresses to 127.0.0.1 before handing it to a sender.
// Every wait is bounded; the receiver is ended by its process id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receiver.h"
#include "subprocess.h"
#include "testing/loopback.h"
#include "testing/scratch_dir.h"
#include "token/token.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using asio::ip::make_address;

// The mode is set after the content is written, so a read-only mode such as 0444 cannot block the
// write, and chmod applies it exactly, whatever the umask. The times come last because writing
// would move the modification time again.
void write_file(const std::string& path, const std::string& content,
                mode_t mode, std::time_t mtime) {
  testing::write_file(path, content);
  ::chmod(path.c_str(), mode);
  // Access and modification time both get whole seconds, the precision at which `describe`
  // compares them.
  timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(path.c_str(), times);
}

std::string generated(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The content depends on nothing but the index, so each run gives the same bytes. Index 0
    // gives 0; index 1 gives 2654435761 >> 11 = 1296111, whose low byte is 239.
    s[i] = static_cast<char>((i * 2654435761u) >> 11);
  }
  return s;
}

// What a tree holds, as far as a transfer must keep it: for every path
// below the root, its type, permission bits, and for files their contents
// and modification time.
std::map<std::string, std::string> describe(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    std::string path = entry.path().string();
    // lstat does not follow links, so a symbolic link is described as itself and ends up as
    // "other". An entry that cannot be examined is left out of the map.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The bits are printed in decimal: a file with mode 0644 starts with "420". Directories get no
    // time, so a difference there does not fail a comparison.
    std::string d = std::to_string(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      d += " dir";
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      d += " file mtime " + std::to_string(st.st_mtime) + " size " +
           std::to_string(content.size()) + " hash " +
           std::to_string(std::hash<std::string>{}(content));
    } else {
      d += " other";
    }
    // Keys are relative to `root`, so two trees in different places compare equal when their
    // contents match.
    out[fs::relative(entry.path(), root).string()] = d;
  }
  return out;
}

using testing::Receiver;

// The lines a sender prints once it is connected and has begun reading; callers append "done" or
// the error that follows.
std::string sender_lines(const std::string& src, std::uint16_t port) {
  return "send folder " + src +
         "\nnew connection to 127.0.0.1:" + std::to_string(port) +
         "\nread from dir: " + src + "\n";
}

// The whole error output is compared, so one extra or missing line fails the test.
void expect_sent(const testing::Outcome& o, const std::string& src,
                 std::uint16_t port) {
  EXPECT_EQ(o.err, sender_lines(src, port) + "done\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 0);
}

TEST(TransferTest, RealisticTreeArrivesIdentical) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src + "/docs/deep/deeper");
  fs::create_directories(src + "/empty-dir");
  write_file(src + "/readme.txt", "hello\n", 0644, 1600000000);
  write_file(src + "/script.sh", "#!/bin/sh\necho hi\n", 0755, 1500000000);
  write_file(src + "/empty", "", 0600, 1400000000);
  write_file(src + "/docs/big.bin", generated(5 * 1024 * 1024), 0640,
             1650000000);
  write_file(src + "/docs/deep/deeper/note", "nested", 0444, 1234567890);
  write_file(src + "/docs/deep/" + std::string(120, 'n'), "long name", 0644,
             1300000000);
  ::chmod((src + "/docs/deep").c_str(), 0750);

  Receiver recv(dst);
  auto o = testing::run_binary({"karvelo", "send", src, recv.token});
  expect_sent(o, src, recv.port);
  recv.expect_transfer(dst);
  EXPECT_EQ(describe(dst), describe(src));
}

TEST(TransferTest, EmptyFolderArrivesAsNothing) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src);
  Receiver recv(dst);
  auto o = testing::run_binary({"karvelo", "send", src, recv.token});
  expect_sent(o, src, recv.port);
  recv.expect_transfer(dst);
  // `fs::is_empty` throws when the path is missing, so this also requires that the destination
  // exists.
  EXPECT_TRUE(fs::is_empty(dst));
}

TEST(TransferTest, TwoSendersOneAfterTheOtherFillOneFolder) {
  testing::ScratchDir tmp;
  std::string one = tmp / "one", two = tmp / "two", dst = tmp / "dst";
  fs::create_directories(one);
  fs::create_directories(two + "/sub");
  write_file(one + "/a", "first", 0644, 1600000000);
  write_file(two + "/sub/b", "second", 0600, 1600000001);
  // One receiver and one token serve both senders, so the receiver must go on accepting after the
  // first transfer.
  Receiver recv(dst);
  expect_sent(testing::run_binary({"karvelo", "send", one, recv.token}), one,
              recv.port);
  recv.expect_transfer(dst);
  expect_sent(testing::run_binary({"karvelo", "send", two, recv.token}), two,
              recv.port);
  recv.expect_transfer(dst);
  auto got = describe(dst);
  auto want = describe(one);
  // merge keeps the existing entry when a key is in both maps. The paths here are disjoint ("a"
  // against "sub" and "sub/b"), so `want` becomes the full union of three entries.
  want.merge(describe(two));
  EXPECT_EQ(got, want);
}

// The receiver holds its folder open from before the token: a user who
// renames the folder between two transfers and plants a link to another
// folder at its path steers nothing there, and the second transfer lands
// beside the first.
TEST(TransferTest, FolderSwappedAfterTheTokenChangesNothing) {
  testing::ScratchDir tmp;
  std::string one = tmp / "one", two = tmp / "two", dst = tmp / "dst";
  std::string moved = tmp / "dst.moved", victim = tmp / "victim";
  fs::create_directories(one);
  fs::create_directories(two);
  fs::create_directories(victim);
  write_file(one + "/a", "first", 0644, 1600000000);
  write_file(two + "/b", "second", 0644, 1600000001);
  Receiver recv(dst);
  expect_sent(testing::run_binary({"karvelo", "send", one, recv.token}), one,
              recv.port);
  recv.expect_transfer(dst);
  fs::rename(dst, moved);
  fs::create_directory_symlink(victim, dst);
  expect_sent(testing::run_binary({"karvelo", "send", two, recv.token}), two,
              recv.port);
  recv.expect_transfer(dst);
  EXPECT_TRUE(fs::is_empty(victim));
  auto want = describe(one);
  want.merge(describe(two));
  EXPECT_EQ(describe(moved), want);
}

TEST(TransferTest, SecondSenderWaitsUntilTheFirstTransferIsDone) {
  testing::ScratchDir tmp;
  std::string one = tmp / "one", two = tmp / "two", dst = tmp / "dst";
  fs::create_directories(one);
  fs::create_directories(two);
  // A sparse file: cheap on disk, long enough on the wire.
  {
    std::ofstream(one + "/large");
    fs::resize_file(one + "/large", 64 * 1024 * 1024);
  }
  write_file(two + "/small", "small", 0644, 1600000000);
  Receiver recv(dst);
  testing::Child first({"karvelo", "send", one, recv.token});
  auto line = recv.child.next_err_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(recv.child.next_err_line(), "write into dir: " + dst);
  // The first transfer holds still while the second sender connects: that
  // one proves the token at once, so its session is open ("read from dir")
  // while it waits in the receiver's queue.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  testing::Child second({"karvelo", "send", two, recv.token});
  EXPECT_EQ(second.next_err_line(), "send folder " + two);
  EXPECT_EQ(second.next_err_line(),
            "new connection to 127.0.0.1:" + std::to_string(recv.port));
  EXPECT_EQ(second.next_err_line(), "read from dir: " + two);
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(recv.child.next_err_line(), "done");
  recv.expect_transfer(dst);
  expect_sent(first.finish(), one, recv.port);
  testing::Outcome rest = second.finish();
  EXPECT_EQ(rest.err, "done\n");
  EXPECT_EQ(rest.status, 0);
  EXPECT_EQ(fs::file_size(dst + "/large"), 64u * 1024 * 1024);
  EXPECT_TRUE(fs::exists(dst + "/small"));
}

TEST(TransferTest, InvalidTokenIsRefusedAfterTheFirstLine) {
  auto o = testing::run_binary({"karvelo", "send", "src", "not a token!"});
  EXPECT_EQ(o.err,
            "send folder src\nInvalid token: character 4 of 12 is a blank or "
            "a line end inside the token: pass it as one word\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

TEST(TransferTest, TokenWhoseAddressesAllRefuseNamesEachWithItsCause) {
  // Ports held bound without listening refuse every connection.
  asio::io_context io;
  asio::ip::tcp::acceptor held(io);
  held.open(asio::ip::tcp::v4());
  held.bind({make_address("127.0.0.1"), 0});
  Token t;
  t.addrs = {make_address("127.0.0.1"), make_address("127.0.0.2")};
  t.port = held.local_endpoint().port();
  asio::ip::tcp::socket also_held =
      testing::refusing_port(io, make_address("127.0.0.2"), t.port);
  const std::string port = std::to_string(t.port);
  testing::ScratchDir src;
  auto o = testing::run_binary({"karvelo", "send", src.path(), t.encode()});
  EXPECT_EQ(o.err, "send folder " + src.path() +
                       "\ncould not connect to 127.0.0.1:" + port +
                       " (Connection refused (os error 111)) or 127.0.0.2:" +
                       port + " (Connection refused (os error 111))\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

// A token with another secret reaches the right receiver, which never opens
// the channel; the sender gives up after its deadline (the bound on reading
// its output is far longer) and says what to check.
TEST(TransferTest, TokenWithAnotherSecretEndsTheSenderWithAHint) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src);
  Receiver recv(dst);
  auto o = testing::run_binary({"karvelo", "send", src, recv.other_token});
  EXPECT_EQ(o.err, "send folder " + src + "\nnew connection to 127.0.0.1:" +
                       std::to_string(recv.port) +
                       "\nthe receiver did not accept this token: check that "
                       "it was copied whole\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
  // The receiver ends that connection without a word and goes on: the
  // right token still works.
  auto right = testing::run_binary({"karvelo", "send", src, recv.token});
  EXPECT_EQ(right.status, 0) << right.err;
  recv.expect_transfer(dst);
}

// A folder that cannot be sent is told before anything is connected: the
// receiver sees no connection at all and keeps waiting.
TEST(TransferTest, SourceThatIsNoReadableFolderFailsBeforeConnecting) {
  testing::ScratchDir tmp;
  const std::string dst = tmp / "dst", file = tmp / "file";
  write_file(file, "x", 0644, 1600000000);
  struct Case {
    const char* name;
    std::string src;
    std::string cause;
  } cases[] = {
      {"missing", tmp / "missing", "No such file or directory (os error 2)"},
      {"a regular file", file, "Not a directory (os error 20)"},
  };
  Receiver recv(dst);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = testing::run_binary({"karvelo", "send", c.src, recv.token});
    EXPECT_EQ(o.err, "send folder " + c.src + "\ncould not read directory `" +
                         c.src + "`: " + c.cause + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 1);
  }
  // The next sender is the receiver's first connection.
  fs::create_directories(tmp / "src");
  expect_sent(testing::run_binary({"karvelo", "send", tmp / "src", recv.token}),
              tmp / "src", recv.port);
  recv.expect_transfer(dst);
}

TEST(TransferTest, ReceiverRefusesAFolderThatATransferFilled) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src);
  write_file(src + "/a", "x", 0644, 1600000000);
  {
    // The inner block drops this receiver before another is started on the same folder, which by
    // then holds "a".
    Receiver recv(dst);
    expect_sent(testing::run_binary({"karvelo", "send", src, recv.token}), src,
                recv.port);
    recv.expect_transfer(dst);
  }
  auto o = testing::run_binary({"karvelo", "recv", dst});
  EXPECT_EQ(o.err, "Directory is not empty or does not exist\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

TEST(TransferTest, KilledSenderLeavesAPartialFileAndEndsTheReceiver) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src);
  constexpr std::uintmax_t kSize = 4ull * 1024 * 1024 * 1024;
  {
    std::ofstream(src + "/huge");
    fs::resize_file(src + "/huge", kSize);  // sparse
  }
  Receiver recv(dst);
  testing::Child sender({"karvelo", "send", src, recv.token});
  auto line = recv.child.next_err_line();
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(recv.child.next_err_line(), "write into dir: " + dst);
  // Once part of the file has arrived, the sender dies.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::exists(dst + "/huge", ec) &&
           fs::file_size(dst + "/huge", ec) > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sender.kill();
  ASSERT_GT(fs::file_size(dst + "/huge", ec), 0u);

  auto o = recv.child.finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  ASSERT_FALSE(o.err.empty());
  std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
  // The kill may cut a message in two, which the line then adds.
  EXPECT_TRUE(last.starts_with("failed to unpack `" + dst +
                               "/huge`: the sender closed the connection"))
      << o.err;
  EXPECT_TRUE(fs::exists(dst + "/huge"));
  EXPECT_LT(fs::file_size(dst + "/huge"), kSize);
}

}  // namespace
}  // namespace karvelo
