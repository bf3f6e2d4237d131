// Interoperability of our wire protocol engine with an independent
// implementation: the npm package `hypercore-protocol` (version 8), run by
// the Node script tests/interop/peer.js and driven by its line protocol. Over
// 127.0.0.1, in both roles, the two ends open a channel on a shared key,
// announce the same extension and exchange payloads both ways; the script
// reports SHA-256 digests of what it sent and received. A wrong key never
// opens the channel.
//
// How a whole transfer ends is checked against the script's two peers that
// know nothing but the protocol and the extension "karvelo": a sender that
// ends its stream straight after its last payload must see `karvelo recv`
// take every byte (GNU tar's record padding included) and close only after
// that, and `karvelo send` must finish with "done" while a receiver that
// never closes keeps the connection. Skipped where Node.js or the installed
// package (or GNU tar, for the transfers) is absent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>

#include "receiver.h"
#include "subprocess.h"
#include "testing/scratch_dir.h"
#include "token/token.h"
#include "wire/peer_protocol.h"

namespace karvelo::wire {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kTestBound = 60s;
const std::vector<std::size_t> kSizes = {1, 8192, 4194288};
const char* kExtension = "karvelo";

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path interop_dir() {
  return std::filesystem::path(KARVELO_SOURCE_DIR) / "tests" / "interop";
}

// The path of `node` when it and the installed package are there; otherwise
// nothing, and `why` says what is missing.
std::optional<std::string> find_node(std::string& why) {
  std::optional<std::string> found = find_in_path("node");
  if (!found) {
    why = "Node.js (node) is not in PATH";
    return std::nullopt;
  }
  if (!std::filesystem::exists(interop_dir() / "node_modules" /
                               "hypercore-protocol")) {
    why = "hypercore-protocol is not installed: run `npm ci` in " +
          interop_dir().string();
    return std::nullopt;
  }
  return found;
}

bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kTestBound;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(20ms);
  }
  return done();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex(digest);
}

// The script's payload for `send N SEED`.
std::vector<std::uint8_t> pattern(std::size_t length, unsigned seed) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + 7 * i + (i >> 8) + (i >> 16));
  }
  return out;
}

// Our own payloads: different bytes from the script's.
std::vector<std::uint8_t> ours(std::size_t length) {
  std::vector<std::uint8_t> out(length);
  std::uint32_t x = static_cast<std::uint32_t>(length);
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

Key key_of(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

// The Node peer and the lines it wrote so far.
class NodePeer {
 public:
  NodePeer(asio::io_context& io, const std::string& node,
           const std::vector<std::string>& args)
      : child_(node, with_script(args)), out_(io) {
    int fd = child_.release_stdout();
    if (fd >= 0) out_.assign(fd);
    asio::co_spawn(io, read_lines(), asio::detached);
  }

  bool started() const { return child_.started(); }
  const std::vector<std::string>& lines() const { return lines_; }
  bool gone() const { return gone_; }
  void command(const std::string& line) { child_.write_line(line); }

  // The first line that starts with `prefix` + " " (or equals `prefix`).
  std::optional<std::string> find(const std::string& prefix,
                                  std::size_t nth = 0) const {
    for (const std::string& line : lines_) {
      if (line == prefix || line.rfind(prefix + " ", 0) == 0) {
        if (nth == 0) return line;
        --nth;
      }
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string> with_script(std::vector<std::string> args) {
    args.insert(args.begin(), (interop_dir() / "peer.js").string());
    args.insert(args.begin(), "node");
    return args;
  }

  asio::awaitable<void> read_lines() {
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(out_, buffer_, '\n', kUseTuple);
      if (ec) break;
      std::istream in(&buffer_);
      std::string line;
      std::getline(in, line);
      lines_.push_back(line);
    }
    gone_ = true;
  }

  testing::PipedChild child_;
  asio::posix::stream_descriptor out_;
  asio::streambuf buffer_;
  std::vector<std::string> lines_;
  bool gone_ = false;
};

// Our end: the engine, its items, the channel and the extension handle. It
// names "karvelo-verify" in its handshake payload, as the program does, so
// that every test here shows the independent peer taking that field.
struct OurEnd {
  OurEnd(tcp::socket socket, bool is_initiator)
      : engine(std::move(socket), {.is_initiator = is_initiator,
                                   .noise = true,
                                   .encrypted = true,
                                   .features = {"karvelo-verify"}}) {}

  PeerProtocol engine;
  std::vector<std::string> items;
  std::optional<ProtocolChannel> channel;
  std::optional<ExtensionHandle> handle;
  std::vector<std::vector<std::uint8_t>> received;
};

asio::awaitable<void> pump(OurEnd& end) {
  for (;;) {
    std::optional<ProtocolItem> item = co_await end.engine.next();
    if (!item) break;
    if (const Error* e = std::get_if<Error>(&item->value)) {
      end.items.push_back("error: " + e->message());
      continue;
    }
    ProtocolEvent& event = std::get<ProtocolEvent>(item->value);
    static const char* kNames[] = {"HandshakeDone", "RemoteOpened",
                                   "ChannelOpened", "ChannelClosed"};
    end.items.push_back(kNames[event.index()]);
    auto* opened = std::get_if<ChannelOpened>(&event);
    if (opened != nullptr && !end.channel) {
      end.channel.emplace(std::move(opened->channel));
    }
  }
}

asio::awaitable<void> open_channel(OurEnd& end, Key key) {
  CommandSender sender = end.engine.commands();
  OpenChannel command{key};
  Result<void> sent = co_await sender.send(command);
  EXPECT_TRUE(sent.ok());
}

asio::awaitable<void> drain(OurEnd& end) {
  for (;;) {
    std::optional<Message> message = co_await end.channel->next_message();
    if (!message) break;
  }
}

asio::awaitable<void> receive_payloads(OurEnd& end) {
  for (;;) {
    Result<std::vector<std::uint8_t>> payload = co_await end.handle->receive();
    if (!payload.ok()) break;
    end.received.push_back(std::move(*payload));
  }
}

asio::awaitable<void> register_and_run(OurEnd& end) {
  std::string name = kExtension;
  Result<ExtensionHandle> handle =
      co_await end.channel->register_extension(name);
  EXPECT_TRUE(handle.ok());
  if (!handle.ok()) co_return;
  end.handle.emplace(std::move(*handle));
  auto ex = end.engine.get_executor();
  asio::co_spawn(ex, drain(end), asio::detached);
  asio::co_spawn(ex, receive_payloads(end), asio::detached);
}

asio::awaitable<void> send_payloads(OurEnd& end, bool& done) {
  for (std::size_t size : kSizes) {
    std::vector<std::uint8_t> payload = ours(size);
    Result<void> sent = co_await end.handle->send(payload);
    EXPECT_TRUE(sent.ok());
  }
  done = true;
}

class InteropTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    std::optional<std::string> found = find_node(why);
    if (!found) GTEST_SKIP() << why;
    node_ = *found;
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Connects our engine (initiator when `our_initiator`) to a Node peer
  // that holds `peer_key`, and has our end open `our_key`.
  void connect(bool our_initiator, const Key& our_key, const Key& peer_key) {
    std::string peer_hex = hex(peer_key);
    tcp::socket socket(io_);
    if (our_initiator) {
      peer_.emplace(io_, node_,
                    std::vector<std::string>{"listen", "0", "responder",
                                             peer_hex, kExtension});
      ASSERT_TRUE(peer_->started());
      ASSERT_TRUE(run_until(io_, [&] {
        return peer_->find("listening").has_value() || peer_->gone();
      }));
      std::optional<std::string> listening = peer_->find("listening");
      ASSERT_TRUE(listening);
      auto port = static_cast<unsigned short>(
          std::stoi(listening->substr(std::string("listening ").size())));
      socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    } else {
      tcp::acceptor acceptor(
          io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      std::string port = std::to_string(acceptor.local_endpoint().port());
      peer_.emplace(io_, node_,
                    std::vector<std::string>{"connect", port, "initiator",
                                             peer_hex, kExtension});
      ASSERT_TRUE(peer_->started());
      bool accepted = false;
      acceptor.async_accept(socket, [&](std::error_code ec) {
        EXPECT_FALSE(ec);
        accepted = true;
      });
      ASSERT_TRUE(run_until(io_, [&] { return accepted || peer_->gone(); }));
      ASSERT_TRUE(accepted);
    }
    end_.emplace(std::move(socket), our_initiator);
    asio::co_spawn(io_, open_channel(*end_, our_key), asio::detached);
    asio::co_spawn(io_, pump(*end_), asio::detached);
  }

  asio::io_context io_;
  std::string node_;
  std::optional<NodePeer> peer_;
  std::optional<OurEnd> end_;
};

TEST_P(InteropTest, ChannelOpensAndPayloadsPassBothWaysByteIdentical) {
  ASSERT_NO_FATAL_FAILURE(connect(GetParam(), key_of(42), key_of(42)));
  ASSERT_TRUE(run_until(io_, [&] {
    return (end_->channel.has_value() && peer_->find("ready").has_value()) ||
           peer_->gone();
  })) << "channel did not open";
  ASSERT_TRUE(peer_->find("ready"));
  asio::co_spawn(io_, register_and_run(*end_), asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return end_->handle.has_value(); }));

  // Ours to the peer.
  bool sent = false;
  asio::co_spawn(io_, send_payloads(*end_, sent), asio::detached);
  ASSERT_TRUE(run_until(io_, [&] {
    return (sent && peer_->find("extension", kSizes.size() - 1)) ||
           peer_->gone();
  })) << "the peer did not receive every payload";
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE("payload of " + std::to_string(kSizes[i]) + " bytes");
    std::vector<std::uint8_t> expected = ours(kSizes[i]);
    EXPECT_EQ(*peer_->find("extension", i), "extension 0 " +
                                                std::to_string(kSizes[i]) +
                                                " " + sha256_hex(expected));
  }

  // The peer's to ours.
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    peer_->command("send " + std::to_string(kSizes[i]) + " " +
                   std::to_string(i + 3));
  }
  ASSERT_TRUE(run_until(io_, [&] {
    return end_->received.size() >= kSizes.size() || peer_->gone();
  })) << "we did not receive every payload";
  ASSERT_EQ(end_->received.size(), kSizes.size());
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE("payload of " + std::to_string(kSizes[i]) + " bytes");
    std::vector<std::uint8_t> expected =
        pattern(kSizes[i], static_cast<unsigned>(i + 3));
    std::string digest = sha256_hex(end_->received[i]);
    EXPECT_EQ(digest, sha256_hex(expected));
    EXPECT_EQ(*peer_->find("sent", i),
              "sent " + std::to_string(kSizes[i]) + " " + digest);
  }
  for (const std::string& item : end_->items) {
    EXPECT_EQ(item.find("error"), std::string::npos) << item;
  }
  EXPECT_FALSE(peer_->find("error")) << *peer_->find("error");
}

TEST_P(InteropTest, WrongKeyNeverOpensTheChannel) {
  ASSERT_NO_FATAL_FAILURE(connect(GetParam(), key_of(42), key_of(43)));
  ASSERT_TRUE(run_until(io_, [&] {
    return (end_->items.size() >= 2 &&
            peer_->find("discovery-key").has_value()) ||
           peer_->gone();
  }));
  // A bounded wait for anything more: nothing may come.
  io_.restart();
  io_.run_for(500ms);
  // The peer announces its extension on its half-open channel at once,
  // which is reported and dropped; no channel opens.
  std::vector<std::string> events;
  for (const std::string& item : end_->items) {
    if (item == "error: Channel is not open") continue;
    events.push_back(item);
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"HandshakeDone", "RemoteOpened"}));
  EXPECT_FALSE(end_->channel);
  EXPECT_FALSE(peer_->find("ready"));
  EXPECT_FALSE(peer_->find("remote-open"));
}

INSTANTIATE_TEST_SUITE_P(BothRoles, InteropTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OursInitiator"
                                             : "OursResponder";
                         });

// --- How whole transfers end -------------------------------------------

using Clock = std::chrono::steady_clock;
// The bound on every wait of a whole transfer; never a timing assertion.
constexpr auto kTransferBound = 30s;

// Node and tar, driven through pipes and read by lines with a deadline.
using Program = testing::PipedChild;

// Runs a short-lived program to its end within the transfer bound; its
// exit status, or -1.
int run_program(const std::string& path, const std::vector<std::string>& args) {
  Program program(path, args);
  if (!program.started()) return -1;
  return program.finish(Clock::now() + kTransferBound);
}

std::string generated(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 11);
  }
  return s;
}

std::string sha256_text(const std::string& text) {
  return sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A few files in nested folders; `large` adds one file of 1 MiB.
void make_tree(const std::string& root, bool large) {
  std::filesystem::create_directories(root + "/sub/deeper");
  testing::write_file(root + "/a.txt", "from an independent peer\n");
  testing::write_file(root + "/sub/b.bin", generated(2000, 1));
  testing::write_file(root + "/sub/deeper/empty", "");
  if (large) testing::write_file(root + "/sub/big.bin", generated(1 << 20, 2));
}

// What a transfer must carry of a tree: every path below the root with its
// type, and for files the digest of their contents.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string kind = "other";
    if (entry.is_directory()) {
      kind = "dir";
    } else if (entry.is_regular_file()) {
      kind = "file " + sha256_text(testing::read_file(entry.path().string()));
    }
    out[fs::relative(entry.path(), root).string()] = kind;
  }
  return out;
}

// Node.js with the package, and GNU tar, or the test is skipped.
class WholeTransferFixture {
 protected:
  // Empty when everything is there; otherwise what is missing.
  std::string find_tools() {
    std::string why;
    std::optional<std::string> node = find_node(why);
    if (!node) return why;
    node_ = *node;
    std::optional<std::string> tar = find_in_path("tar");
    if (!tar) return "tar is not in PATH";
    tar_ = *tar;
    Program version(tar_, {"tar", "--version"});
    std::optional<std::string> first =
        version.wait_for_line("tar", Clock::now() + kTransferBound);
    if (version.finish(Clock::now() + kTransferBound) != 0 || !first ||
        first->find("GNU tar") == std::string::npos) {
      return "tar is not GNU tar";
    }
    ::signal(SIGPIPE, SIG_IGN);
    return "";
  }

  std::vector<std::string> with_script(std::vector<std::string> args) const {
    args.insert(args.begin(), (interop_dir() / "peer.js").string());
    args.insert(args.begin(), "node");
    return args;
  }

  std::string node_;
  std::string tar_;
};

// One way of sending an archive: which tree, how it is archived, how many
// bytes each extension payload carries and how fast they are sent.
struct SenderRow {
  const char* name;
  bool large_tree;
  // GNU tar's default record of 10240 bytes, padded with zeros after the
  // end marker; otherwise records of one block, so that the archive ends
  // right after its end marker.
  bool record_padding;
  std::size_t payload_size;
  // Milliseconds between payloads, so that the sender is still writing the
  // archive's tail while the receiver reads its end marker; 0 queues every
  // payload at once, and the kernel takes the tail before it is read.
  int pace_ms = 0;
  // The sender destroys its connection once its last byte is with the
  // kernel, as a process that ends after its last write, instead of
  // half-closing and waiting for the receiver's close.
  bool destroy_at_once = false;
};

// Names the row in gtest's messages instead of dumping its bytes.
void PrintTo(const SenderRow& row, std::ostream* os) { *os << row.name; }

// The Node peer sends an archive to `karvelo recv` and ends its stream
// straight after its last payload.
class InteropNodeSenderTest : public ::testing::TestWithParam<SenderRow>,
                              protected WholeTransferFixture {
 protected:
  void SetUp() override {
    std::string why = find_tools();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(InteropNodeSenderTest, TransferEndsCleanly) {
  const SenderRow& row = GetParam();
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst", archive = tmp / "a.tar";
  make_tree(src, row.large_tree);
  std::vector<std::string> tar_args = {"tar", "--format=gnu"};
  if (!row.record_padding) tar_args.push_back("--blocking-factor=1");
  for (const char* arg : {"-cf", archive.c_str(), "-C", src.c_str(), "."}) {
    tar_args.push_back(arg);
  }
  ASSERT_EQ(run_program(tar_, tar_args), 0);
  std::string bytes = testing::read_file(archive);
  ASSERT_EQ(bytes.size() % 512, 0u);
  if (row.record_padding) {
    // The row is about the padding: there is some after the end marker.
    ASSERT_EQ(bytes.size() % 10240, 0u);
    ASSERT_TRUE(bytes.substr(bytes.size() - 3 * 512) ==
                std::string(3 * 512, '\0'));
  }

  testing::Receiver recv(dst);
  ASSERT_NE(recv.port, 0) << "the receiver did not start";
  std::vector<std::string> args = {"send-file",
                                   std::to_string(recv.port),
                                   hex(recv.secret.span()),
                                   kExtension,
                                   archive,
                                   std::to_string(row.payload_size)};
  args.push_back(std::to_string(row.pace_ms));
  if (row.destroy_at_once) args.push_back("destroy");
  Program sender(node_, with_script(args));
  ASSERT_TRUE(sender.started());
  // The independent peer names nothing in its handshake: the receiver
  // takes it for a sender that does not verify, and says so.
  recv.expect_transfer(dst, /*verified=*/false);
  int status = sender.finish(Clock::now() + kTransferBound);

  std::string log;
  for (const std::string& line : sender.lines()) log += "\n  " + line;
  SCOPED_TRACE("the Node sender said:" + log);
  EXPECT_EQ(status, 0);
  std::size_t payloads =
      (bytes.size() + row.payload_size - 1) / row.payload_size;
  EXPECT_EQ(sender.wait_for_line("sent-all", Clock::now()),
            "sent-all " + std::to_string(bytes.size()) + " " +
                std::to_string(payloads));
  if (!row.destroy_at_once) {
    EXPECT_EQ(sender.wait_for_line("complete", Clock::now()),
              "complete " + std::to_string(bytes.size()));
  }
  EXPECT_FALSE(sender.wait_for_line("failed", Clock::now()));
  EXPECT_FALSE(sender.wait_for_line("error", Clock::now()));
  EXPECT_EQ(contents(dst), contents(src));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InteropNodeSenderTest,
    ::testing::Values(
        SenderRow{"SmallArchiveOneBytePayloads", false, false, 1},
        SenderRow{"Payloads512Bytes", true, false, 512},
        SenderRow{"Payloads64KiB", true, false, 65536},
        SenderRow{"GnuRecordPaddingPayloads512Bytes", true, true, 512},
        SenderRow{"SlowSenderGnuRecordPadding", false, true, 512, 10},
        SenderRow{"SenderThatDestroysAtOnce", true, true, 65536, 0, true},
        SenderRow{"SmallSenderThatDestroysAtOnce", false, false, 512, 0, true}),
    [](const ::testing::TestParamInfo<SenderRow>& info) {
      return std::string(info.param.name);
    });

// `karvelo send` to the Node peer that takes everything and never closes.
class InteropNodeReceiverTest : public ::testing::Test,
                                protected WholeTransferFixture {
 protected:
  void SetUp() override {
    std::string why = find_tools();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(InteropNodeReceiverTest, SenderSaysDoneWhileTheConnectionStaysOpen) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", got = tmp / "got.tar", check = tmp / "check";
  make_tree(src, /*large=*/true);
  Secret<32> secret;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    secret.data()[i] = static_cast<std::uint8_t>(7 * i + 3);
  }
  Program peer(node_, with_script({"receive", "0", hex(secret.span()),
                                   kExtension, got}));
  ASSERT_TRUE(peer.started());
  std::optional<std::string> listening =
      peer.wait_for_line("listening", Clock::now() + kTransferBound);
  ASSERT_TRUE(listening) << "the Node receiver did not listen";
  Token token;
  token.addrs = {asio::ip::make_address("127.0.0.1")};
  token.secret = secret;
  token.port = static_cast<std::uint16_t>(
      std::stoi(listening->substr(std::string("listening ").size())));

  auto start = Clock::now();
  testing::Outcome sent =
      testing::run_binary({"karvelo", "send", src, token.encode()});
  auto took = Clock::now() - start;

  // The protocol's receive timeout (20 s) would end the connection; the
  // sender must not have waited for that.
  EXPECT_LT(took, 10s)
      << "the sender took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  EXPECT_EQ(sent.status, 0) << sent.err;
  std::string err = sent.err;
  if (!err.empty() && err.back() == '\n') err.pop_back();
  EXPECT_EQ(err.substr(err.rfind('\n') + 1), "done") << sent.err;
  // The independent peer names nothing in its handshake: the sender says
  // what its done means there.
  EXPECT_NE(sent.err.find("\nthe receiver does not verify: done means its "
                          "system acknowledged every byte\ndone"),
            std::string::npos)
      << sent.err;

  // The sender is gone: its end of stream follows its last byte.
  std::optional<std::string> received =
      peer.wait_for_line("received", Clock::now() + kTransferBound);
  std::string log;
  for (const std::string& line : peer.lines()) log += "\n  " + line;
  SCOPED_TRACE("the Node receiver said:" + log);
  ASSERT_TRUE(received);
  EXPECT_FALSE(peer.wait_for_line("ignored", Clock::now()));
  std::string bytes = testing::read_file(got);
  EXPECT_EQ(*received, "received " + std::to_string(bytes.size()) + " " +
                           sha256_text(bytes));
  ASSERT_GE(bytes.size(), 2 * 512u);
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_TRUE(bytes.substr(bytes.size() - 2 * 512) ==
              std::string(2 * 512, '\0'))
      << "the archive does not end with its end marker";
  std::filesystem::create_directories(check);
  ASSERT_EQ(run_program(tar_, {"tar", "-xf", got, "-C", check}), 0);
  EXPECT_EQ(contents(check), contents(src));
}

}  // namespace
}  // namespace karvelo::wire
