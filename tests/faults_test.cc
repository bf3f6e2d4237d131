// Faults met by a running receiver and sender, with the built binary over
// loopback: peers that cannot be trusted (garbage, oversized frames, broken
// handshakes, silence, another run's token), a sender that stalls, a target
// file system that fills up, and a folder that changes while it is sent.
// Hostile peers are written here with the project's own wire pieces over a
// plain socket. Every wait is bounded; processes are ended by their id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/tar_test_util.h"
#include "archive/writer_testing.h"
#include "receiver.h"
#include "recv/extract.h"
#include "send/append_tree.h"
#include "subprocess.h"
#include "testing/scratch_dir.h"
#include "token/token.h"
#include "wire/channel_keys.h"
#include "wire/cipher.h"
#include "wire/message.h"
#include "wire/noise.h"
#include "wire/noise_payload.h"
#include "wire/varint.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using testing::read_file;
using testing::write_file;

std::string generated(std::size_t size, unsigned seed = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 11);
  }
  return s;
}

// User plus system CPU time the process `pid` has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using testing::Receiver;

// The lines a receiver wrote after its start-up lines, and how it ended.
struct Ending {
  std::vector<std::string> lines;
  int status;
};

Ending ending_of(testing::Child& child) {
  testing::Outcome o = child.finish();
  Ending e{{}, o.status};
  std::istringstream in(o.err);
  for (std::string line; std::getline(in, line);) e.lines.push_back(line);
  return e;
}

// A hand-driven initiator over a plain loopback socket: it can run the
// handshake and open the channel as a sender does, and then send whatever a
// hostile peer would. Reads are bounded.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
    }
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { close(); }

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void abort() {
    linger l{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  // Bytes as they are, encrypted once the handshake is done.
  bool send(Bytes bytes) {
    if (tx_) tx_->apply(bytes);
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      ssize_t n =
          ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return done == bytes.size();
  }

  // One frame: the body's length as a varint, then the body.
  bool send_frame(const Bytes& body) {
    Bytes frame;
    wire::append_varint(frame, body.size());
    frame.insert(frame.end(), body.begin(), body.end());
    return send(std::move(frame));
  }

  bool send_message(const wire::ChannelMessage& message) {
    return send_frame(wire::encode_channel_message(message));
  }

  // Handshake message 1 only.
  bool start_handshake() {
    auto hs = wire::NoiseHandshake::create(/*is_initiator=*/true);
    if (!hs) return false;
    handshake_.emplace(std::move(*hs));
    randombytes_buf(nonce_.data(), nonce_.size());
    auto m1 = handshake_->write_message(wire::encode_noise_payload(nonce_));
    return m1 && send_frame(*m1);
  }

  // Handshake message 2 from the receiver, which must authenticate.
  bool read_second_message() {
    auto m2 = read_clear_frame();
    if (!m2) return false;
    auto payload = handshake_->read_message(*m2);
    return payload && wire::decode_noise_payload(*payload).ok();
  }

  // The whole handshake; both directions switch to the transport cipher.
  bool handshake() {
    if (!start_handshake() || !read_second_message()) return false;
    auto m3 = handshake_->write_message(wire::encode_noise_payload(nonce_));
    if (!m3 || !send_frame(*m3) || !handshake_->is_complete()) return false;
    wire::SplitKeys keys = handshake_->split();
    tx_key_ = keys.k1;
    rx_key_ = keys.k2;
    tx_.emplace(tx_key_.span(), std::span<const std::uint8_t, 24>(nonce_));
    return true;
  }

  // Opens the channel keyed by `secret` on channel 1 with a correct
  // capability and announces the extension "karvelo", as a sender does.
  bool open_channel(const Secret<32>& secret) {
    wire::HandshakeKeys keys{tx_key_.span(), rx_key_.span()};
    wire::Key discovery = wire::discovery_key(secret.span());
    wire::Key capability = wire::local_capability(keys, secret.span());
    wire::Open open{Bytes(discovery.begin(), discovery.end()),
                    Bytes(capability.begin(), capability.end())};
    wire::Options options{{"karvelo"}, std::nullopt};
    return send_message({1, open}) && send_message({1, options});
  }

  bool send_extension(Bytes payload) {
    return send_message({1, wire::Extension{0, std::move(payload)}});
  }

  // Reads, discarding, until the receiver ends the connection (an end of
  // stream or a reset); false when nothing ends it within the bound.
  bool wait_closed() {
    std::uint8_t buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, testing::kWaitMillis) <= 0) return false;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, testing::kWaitMillis) <= 0) return false;
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  std::optional<Bytes> read_clear_frame() {
    std::uint64_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      std::uint8_t b;
      if (!read_exact(&b, 1)) return std::nullopt;
      length |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (length > 4096) return std::nullopt;
    Bytes body(length);
    if (!read_exact(body.data(), body.size())) return std::nullopt;
    return body;
  }

  int fd_ = -1;
  std::optional<wire::NoiseHandshake> handshake_;
  std::array<std::uint8_t, 24> nonce_{};
  Secret<32> tx_key_;
  Secret<32> rx_key_;
  std::optional<wire::TransportCipher> tx_;
};

// A frame length prefix above the largest frame body.
const Bytes kOversizedPrefix = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// An empty archive: the end-of-archive marker alone.
Bytes end_marker() { return Bytes(1024, 0); }

// Peers that proved the token and then misbehave end the receiver: each
// ends as the session and flow rules say, and what the receiver prints is
// exact.
TEST(HostilePeerTest, EachEndsAsTheSessionAndFlowRulesSay) {
  using Act = std::function<void(RawPeer&)>;
  struct Case {
    const char* name;
    Act after;  // once the receiver has opened the session
    std::vector<std::string> errors;  // "Error: " lines, in order
    std::string last;                 // the final line, then status 1
  };
  const Case cases[] = {
      {"oversized frame length after the channel opened",
       [](RawPeer& p) { ASSERT_TRUE(p.send(kOversizedPrefix)); },
       {"Message length above max allowed size"},
       "failed to iterate over archive: Message length above max allowed "
       "size"},
      {"an archive of garbage after the channel opened",
       [](RawPeer& p) {
         std::string junk = generated(512);
         ASSERT_TRUE(p.send_extension(Bytes(junk.begin(), junk.end())));
       },
       {},
       // The rest is what the header held, shown safely.
       "failed to iterate over archive: numeric field did not have utf-8 "
       "text: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir tmp;
    std::string dst = tmp / "dst";
    Receiver recv(dst);
    RawPeer peer(recv.port);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.open_channel(recv.secret));
    recv.expect_connection();
    EXPECT_EQ(recv.child.next_err_line(), "write into dir: " + dst);
    c.after(peer);
    std::vector<std::string> want;
    for (const auto& e : c.errors) want.push_back("Error: " + e);
    Ending e = ending_of(recv.child);
    ASSERT_FALSE(e.lines.empty());
    EXPECT_TRUE(e.lines.back().starts_with(c.last)) << e.lines.back();
    e.lines.pop_back();
    EXPECT_EQ(e.lines, want);
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(fs::is_empty(dst));
  }
}

// Connections that never prove the token, each case beside a receiver of
// its own: the right sender, started while they are still connected,
// completes its transfer and the receiver's lines are exactly the
// transfer's. Once the receiver has ended each stranger's connection (at
// once, or by its deadline) it still serves the next sender, and it never
// printed a line about the strangers. All cases run side by side, so the
// suite waits out the deadline once.
TEST(HostilePeerTest, StrangersEndAloneAndTheRightSenderGoesOn) {
  struct Running;
  using Act = std::function<void(Running&)>;
  struct Running {
    testing::ScratchDir tmp;
    std::unique_ptr<Receiver> recv;
    // Strangers whose connection the receiver is to end.
    std::vector<std::unique_ptr<RawPeer>> open;
    std::unique_ptr<testing::Child> wrong_sender;
    RawPeer& connect() {
      open.push_back(std::make_unique<RawPeer>(recv->port));
      EXPECT_TRUE(open.back()->connected());
      return *open.back();
    }
  };
  struct Case {
    const char* name;
    Act strangers;
  };
  const Case cases[] = {
      {"connects and sends nothing", [](Running& r) { r.connect(); }},
      {"sends an oversized frame length",
       [](Running& r) { ASSERT_TRUE(r.connect().send(kOversizedPrefix)); }},
      {"resets the connection before the handshake",
       [](Running& r) {
         RawPeer peer(r.recv->port);
         ASSERT_TRUE(peer.connected());
         peer.abort();
       }},
      {"sends a handshake message 3 that does not authenticate",
       [](Running& r) {
         RawPeer& peer = r.connect();
         ASSERT_TRUE(peer.start_handshake());
         ASSERT_TRUE(peer.read_second_message());
         ASSERT_TRUE(peer.send_frame(Bytes(90, 0x5a)));
       }},
      {"closes after handshake message 2",
       [](Running& r) {
         RawPeer peer(r.recv->port);
         ASSERT_TRUE(peer.start_handshake());
         ASSERT_TRUE(peer.read_second_message());
       }},
      {"completes the handshake and opens the channel with another secret",
       [](Running& r) {
         Secret<32> other = r.recv->secret;
         other.data()[0] ^= 1;
         RawPeer& peer = r.connect();
         ASSERT_TRUE(peer.handshake());
         ASSERT_TRUE(peer.open_channel(other));
       }},
      {"karvelo send with another run's token",
       [](Running& r) {
         std::string src = r.tmp / "wrong";
         fs::create_directories(src);
         r.wrong_sender =
             std::make_unique<testing::Child>(std::vector<std::string>{
                 "karvelo", "send", src, r.recv->other_token});
         // Connected once it says so.
         auto first = r.wrong_sender->next_err_line();
         auto second = r.wrong_sender->next_err_line();
         ASSERT_TRUE(second.has_value());
         EXPECT_TRUE(second->starts_with("new connection to 127.0.0.1:"))
             << *second;
       }},
      {"200 silent connections at once",
       [](Running& r) {
         for (int i = 0; i < 200; ++i) r.connect();
       }},
  };
  auto send_one = [](Running& r, const std::string& name) {
    std::string src = r.tmp / name;
    fs::create_directories(src);
    write_file(src + "/" + name, generated(3000));
    testing::Outcome o =
        testing::run_binary({"karvelo", "send", src, r.recv->token});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.err.ends_with("\ndone\n")) << o.err;
    r.recv->expect_transfer(r.tmp / "dst");
    EXPECT_EQ(read_file(r.tmp / ("dst/" + name)), generated(3000));
  };
  std::vector<std::unique_ptr<Running>> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    all.push_back(std::make_unique<Running>());
    Running& r = *all.back();
    r.recv = std::make_unique<Receiver>(r.tmp / "dst");
    c.strangers(r);
    send_one(r, "first");
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Running& r = *all[i];
    for (auto& peer : r.open) EXPECT_TRUE(peer->wait_closed());
    send_one(r, "second");
    if (r.wrong_sender) {
      // Stopped before the receiver is killed, so that it does not see
      // the receiver's end and print about it.
      ASSERT_EQ(::kill(r.wrong_sender->pid(), SIGSTOP), 0);
    }
    r.recv->child.kill();
    Ending e = ending_of(r.recv->child);
    EXPECT_EQ(e.lines, std::vector<std::string>{});
    EXPECT_EQ(e.status, -1);  // ended by the signal, not by itself
  }
}

TEST(HostilePeerTest, UndecodableFramesAreReportedAndTheTransferGoesOn) {
  testing::ScratchDir tmp;
  std::string dst = tmp / "dst";
  Receiver recv(dst);
  RawPeer peer(recv.port);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.handshake());
  ASSERT_TRUE(peer.open_channel(recv.secret));
  recv.expect_connection();
  EXPECT_EQ(recv.child.next_err_line(), "write into dir: " + dst);
  // Frame bodies the message decoder refuses, one "Error: " line each.
  const std::vector<std::pair<Bytes, std::string>> garbage = {
      {{0x1b}, "Invalid message type"},
      {{0x1f}, "Extension message may not be empty"},
  };
  for (const auto& [body, text] : garbage) {
    ASSERT_TRUE(peer.send_frame(body));
    EXPECT_EQ(recv.child.next_err_line(), "Error: " + text);
  }
  // The same connection still carries a whole transfer; this peer names
  // nothing in its handshake, so the receiver says what its done means.
  ASSERT_TRUE(peer.send_extension(end_marker()));
  EXPECT_EQ(recv.child.next_err_line(), testing::kUnverifiedSender);
  EXPECT_EQ(recv.child.next_err_line(), "done");
  // The receiver serves the next sender.
  RawPeer next(recv.port);
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.handshake());
  ASSERT_TRUE(next.open_channel(recv.secret));
  recv.expect_connection();
  recv.child.kill();
}

// Peers that stop talking: the receiver waits without spinning. A peer
// that proved the token ends the receiver with "Remote timed out" once
// nothing has arrived for the receive timeout; one that did not (silent,
// gone after message 2, or a sender holding another run's token) is
// dropped by its deadline without a line, and the receiver goes on. All
// run side by side, so the suite waits out the timeout once.
TEST(HostilePeerTest, SilentPeersTimeOutWithoutBusyWaiting) {
  struct Waiting {
    std::string name;
    testing::ScratchDir tmp;
    std::unique_ptr<Receiver> recv;
    std::unique_ptr<RawPeer> peer;
    std::unique_ptr<testing::Child> sender;
    bool session_opened = false;
    std::vector<std::string> errors;
    std::string last;  // empty: a stranger, of whom nothing is printed
  };
  std::vector<std::unique_ptr<Waiting>> all;
  Waiting* stopped = nullptr;  // its sender is stopped in the middle
  Waiting* other = nullptr;    // its sender holds another run's token
  auto add = [&](std::string name) -> Waiting& {
    all.push_back(std::make_unique<Waiting>());
    Waiting& w = *all.back();
    w.name = std::move(name);
    w.recv = std::make_unique<Receiver>(w.tmp / "dst");
    return w;
  };
  {
    Waiting& w = add("connects and sends nothing");
    w.peer = std::make_unique<RawPeer>(w.recv->port);
  }
  {
    // The responder sends nothing while it awaits message 3; its close is
    // seen when it comes, and the connection ends alone without a line.
    Waiting& w = add("closes after handshake message 2");
    w.peer = std::make_unique<RawPeer>(w.recv->port);
    ASSERT_TRUE(w.peer->start_handshake());
    ASSERT_TRUE(w.peer->read_second_message());
    w.peer->close();
  }
  {
    Waiting& w = add("falls silent after opening the channel");
    w.peer = std::make_unique<RawPeer>(w.recv->port);
    ASSERT_TRUE(w.peer->handshake());
    ASSERT_TRUE(w.peer->open_channel(w.recv->secret));
    w.session_opened = true;
    w.errors = {"Remote timed out"};
    w.last = "failed to iterate over archive: Remote timed out";
  }
  {
    Waiting& w = add("sender stopped in the middle of a file");
    stopped = &w;
    std::string src = w.tmp / "src";
    fs::create_directories(src);
    std::ofstream(src + "/huge");
    fs::resize_file(src + "/huge", 4ull * 1024 * 1024 * 1024);  // sparse
    w.sender = std::make_unique<testing::Child>(
        std::vector<std::string>{"karvelo", "send", src, w.recv->token});
    w.session_opened = true;
    w.errors = {"Remote timed out"};
    const std::string huge = w.tmp / "dst/huge";
    w.last = "failed to unpack `" + huge + "`: Remote timed out";
  }
  {
    Waiting& w = add("sender with another run's token");
    other = &w;
    std::string src = w.tmp / "src";
    fs::create_directories(src);
    w.sender = std::make_unique<testing::Child>(
        std::vector<std::string>{"karvelo", "send", src, w.recv->other_token});
  }
  for (auto& w : all) {
    if (!w->session_opened) continue;
    SCOPED_TRACE(w->name);
    w->recv->expect_connection();
    EXPECT_EQ(w->recv->child.next_err_line(),
              "write into dir: " + (w->tmp / "dst"));
  }
  // Stop the sender once part of its file has arrived.
  std::string partial = stopped->tmp / "dst/huge";
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::exists(partial, ec) && fs::file_size(partial, ec) > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(stopped->sender->pid(), SIGSTOP), 0);

  // While they wait, every receiver (and the waiting sender) sleeps.
  std::vector<pid_t> pids;
  for (auto& w : all) pids.push_back(w->recv->child.pid());
  pids.push_back(other->sender->pid());
  std::vector<double> before;
  for (pid_t pid : pids) before.push_back(cpu_seconds(pid));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    EXPECT_LT(cpu_seconds(pids[i]) - before[i], 1.0)
        << (i < all.size() ? all[i]->name : "waiting sender");
  }

  for (auto& w : all) {
    if (w->last.empty()) continue;
    SCOPED_TRACE(w->name);
    std::vector<std::string> want;
    for (const auto& e : w->errors) want.push_back("Error: " + e);
    want.push_back(w->last);
    Ending e = ending_of(w->recv->child);
    EXPECT_EQ(e.lines, want);
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_LT(fs::file_size(partial, ec), 4ull * 1024 * 1024 * 1024);

  // The other run's token: the sender gave up at its own deadline with the
  // line that says what to check.
  testing::Outcome sent = other->sender->finish();
  EXPECT_EQ(sent.err, "send folder " + (other->tmp / "src") +
                          "\nnew connection to 127.0.0.1:" +
                          std::to_string(other->recv->port) +
                          "\nthe receiver did not accept this token: check "
                          "that it was copied whole\n");
  EXPECT_EQ(sent.status, 1);
  // Past the receive timeout, the receivers that met only strangers still
  // run and have printed nothing since their token.
  for (auto& w : all) {
    if (!w->last.empty()) continue;
    SCOPED_TRACE(w->name);
    ASSERT_EQ(::kill(w->recv->child.pid(), SIGSTOP), 0);
    w->recv->child.kill();
    Ending e = ending_of(w->recv->child);
    EXPECT_EQ(e.lines, std::vector<std::string>{});
    EXPECT_EQ(e.status, -1);  // ended by the signal, not by itself
  }
}

// A tmpfs of 2 MiB mounted over a folder for the test's life; mounted()
// is false where the test may not mount.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("karvelo-test", path.c_str(), "tmpfs",
                       MS_NOSUID | MS_NODEV, "size=2m") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(DiskFaultTest, FullFileSystemEndsWithTheFileThatDidNotFit) {
  testing::ScratchDir tmp;
  SmallTmpfs disk(tmp / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string src = tmp / "src", dst = tmp / "disk/dst";
  fs::create_directories(src + "/sub");
  // The file system is nearly full already, so that the whole archive is
  // on the connection, and the sender waiting for the receiver's end, by
  // the time the receiver runs out of room.
  write_file(tmp / "disk/filler", generated(2 * 1024 * 1024 - 256 * 1024, 9));
  // Small files beside a file larger than the room left; which of them
  // arrive before it depends on the listing order.
  for (int i = 0; i < 4; ++i) {
    write_file(src + "/sub/small" + std::to_string(i), generated(20000, i));
  }
  write_file(src + "/large", generated(512 * 1024, 7));

  Receiver recv(dst);
  testing::Outcome sent =
      testing::run_binary({"karvelo", "send", src, recv.token});
  recv.expect_connection();
  EXPECT_EQ(recv.child.next_err_line(), "write into dir: " + dst);
  Ending e = ending_of(recv.child);
  const std::string large_dst = dst + "/large";
  EXPECT_EQ(e.lines, std::vector<std::string>{
                         "failed to unpack `" + large_dst +
                         "`: No space left on device (os error 28)"});
  EXPECT_EQ(e.status, 1);
  // Whatever arrived complete before the large file is intact; the large
  // file holds a prefix of its source.
  std::string large = read_file(dst + "/large");
  EXPECT_LT(large.size(), fs::file_size(src + "/large"));
  EXPECT_EQ(large, read_file(src + "/large").substr(0, large.size()));
  for (int i = 0; i < 4; ++i) {
    std::string name = "/sub/small" + std::to_string(i);
    if (fs::exists(dst + name)) {
      EXPECT_EQ(read_file(dst + name), read_file(src + name)) << name;
    }
  }
  // The receiver's reset tells the sender that its archive was not taken,
  // however much of it was already on the connection.
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_EQ(sent.err.find("\ndone\n"), std::string::npos) << sent.err;

  // The cause of the failure is the system's "No space left on device".
  std::string again = tmp / "disk/again";
  fs::remove_all(dst);
  fs::create_directories(again);
  archive::testing::RecordingSink sink;
  {
    archive::ArchiveWriter writer(sink);
    ASSERT_TRUE(
        archive::testing::run_task(send::append_tree(writer, ".", src)).ok());
    archive::testing::run_task(writer.release());
  }
  auto bytes = sink.bytes();
  archive::read_testing::MemorySource source(bytes);
  Result<void> r =
      archive::testing::run_task(recv::extract_archive(source, again));
  ASSERT_FALSE(r.ok());
  std::vector<std::string> chain;
  for (const Error* c = &r.error(); c != nullptr; c = c->cause()) {
    chain.push_back(c->message());
  }
  EXPECT_EQ(chain, (std::vector<std::string>{
                       "failed to unpack `" + again + "/large`",
                       "No space left on device (os error 28)"}));
}

// Files that change while they are sent: one shrinks (once its copy has
// begun, or before, which the check takes either way), one grows. The
// archive stays well formed, so the entries after them arrive intact;
// what changed is told on both ends, and the receiver removes a file whose
// end is padding. Which changes the sender saw depends on the moment, so
// each end's report is checked against the other's and against the files.
TEST(ChangingSourceTest, FilesThatShrinkOrGrowWhileSentAreReportedOnBothEnds) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src + "/after");
  constexpr std::uintmax_t kLarge = 64ull * 1024 * 1024;
  std::string head = generated(4096, 1);
  write_file(src + "/shrinks", head);
  fs::resize_file(src + "/shrinks", kLarge);  // sparse beyond the head
  write_file(src + "/grows", generated(100000, 2));
  write_file(src + "/after/a", generated(30000, 3));
  write_file(src + "/after/b", "b");

  Receiver recv(dst);
  std::atomic<bool> sending = true;
  std::thread grower([&] {
    std::ofstream out(src + "/grows", std::ios::binary | std::ios::app);
    for (int i = 0; sending && i < 20000; ++i) {
      out << generated(4096, static_cast<unsigned>(i));
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  testing::Child sender({"karvelo", "send", src, recv.token});
  recv.expect_connection();
  EXPECT_EQ(recv.child.next_err_line(), "write into dir: " + dst);
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::exists(dst + "/shrinks", ec) &&
           fs::file_size(dst + "/shrinks", ec) > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fs::resize_file(src + "/shrinks", 1000);
  std::optional<std::string> first = recv.child.next_err_line();
  ASSERT_TRUE(first);
  std::vector<std::string> reported;
  if (*first != "done") {
    EXPECT_TRUE(first->starts_with("incomplete: the sender could not send "))
        << *first;
    const bool two = first->find(" 2 entries ") != std::string::npos;
    for (int i = 0; i < (two ? 2 : 1); ++i) {
      std::optional<std::string> line = recv.child.next_err_line();
      ASSERT_TRUE(line);
      reported.push_back(*line);
    }
  }
  testing::Outcome sent = sender.finish();
  sending = false;
  grower.join();
  EXPECT_EQ(sent.status, reported.empty() ? 0 : 1) << sent.err;

  const std::string removed =
      "  changed while the sender read it, removed: `" + dst + "/shrinks`";
  const std::string kept_part =
      "  grew while the sender read it, only its first part is here: `" + dst +
      "/grows`";
  for (const std::string& line : reported) {
    EXPECT_TRUE(line == removed || line == kept_part) << line;
  }
  const bool shrink_seen =
      std::find(reported.begin(), reported.end(), removed) != reported.end();
  const bool growth_seen =
      std::find(reported.begin(), reported.end(), kept_part) != reported.end();
  EXPECT_EQ(sent.err.find("not sent whole: `" + src +
                          "/shrinks` changed "
                          "while it was read: it shrank from 67108864 to ") !=
                std::string::npos,
            shrink_seen)
      << sent.err;
  EXPECT_EQ(
      sent.err.find("sent cut short: `" + src +
                    "/grows` changed while it was read") != std::string::npos,
      growth_seen)
      << sent.err;
  if (shrink_seen) {
    EXPECT_FALSE(fs::exists(dst + "/shrinks"));
  } else {
    // Sent whole before it shrank: the head, then the file's holes.
    EXPECT_EQ(fs::file_size(dst + "/shrinks"), kLarge);
    std::string got = read_file(dst + "/shrinks");
    EXPECT_EQ(got.substr(0, 4096), head);
    EXPECT_EQ(got.find_first_not_of('\0', 4096), std::string::npos);
  }
  std::string grown = read_file(dst + "/grows");
  EXPECT_GE(grown.size(), 100000u);
  EXPECT_EQ(grown, read_file(src + "/grows").substr(0, grown.size()));
  EXPECT_EQ(read_file(dst + "/after/a"), read_file(src + "/after/a"));
  EXPECT_EQ(read_file(dst + "/after/b"), "b");
}

// An entry the sender cannot read, in the middle of a tree: everything
// else arrives, both ends name it, the sender ends with status 1 once the
// receiver has confirmed the rest, and the receiver serves the next sender.
TEST(PassedOverTest, UnreadableEntryIsNamedOnBothEndsAndTheRestArrives) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src + "/a/b");
  write_file(src + "/a/first", generated(70000, 1));
  write_file(src + "/a/b/last", generated(1000, 2));
  fs::create_symlink("nowhere", src + "/a/dangling");
  Receiver recv(dst);
  testing::Outcome sent =
      testing::run_binary({"karvelo", "send", src, recv.token});
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_NE(sent.err.find("\nleft out: could not open `" + src +
                          "/a/dangling`: No such file or directory (os error "
                          "2)\n"),
            std::string::npos)
      << sent.err;
  EXPECT_TRUE(sent.err.ends_with(
      "\n1 entry was not sent as found (named above); the receiver confirmed "
      "everything else\n"))
      << sent.err;
  EXPECT_EQ(sent.err.find("\ndone\n"), std::string::npos) << sent.err;

  recv.expect_connection();
  EXPECT_EQ(recv.child.next_err_line(), "write into dir: " + dst);
  EXPECT_EQ(recv.child.next_err_line(),
            "incomplete: the sender could not send 1 entry as it found them:");
  EXPECT_EQ(
      recv.child.next_err_line(),
      "  left out, the sender could not read it: `" + dst + "/a/dangling`");
  EXPECT_EQ(read_file(dst + "/a/first"), read_file(src + "/a/first"));
  EXPECT_EQ(read_file(dst + "/a/b/last"), read_file(src + "/a/b/last"));
  EXPECT_FALSE(fs::exists(dst + "/a/dangling"));
  // Still serving.
  fs::remove(src + "/a/dangling");
  testing::Outcome again =
      testing::run_binary({"karvelo", "send", src, recv.token});
  EXPECT_EQ(again.status, 0) << again.err;
  recv.expect_transfer(dst);
}

}  // namespace
}  // namespace karvelo
