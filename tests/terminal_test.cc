// Transfers with the built binary whose standard error is a pseudo-terminal,
// as a person at a terminal runs them: each end draws a status line while
// the transfer runs, and once every redraw is played out the screen holds
// exactly the console lines a script would read, plus the summary after
// "done". A status line is only drawn while a transfer lasts, so the other
// end of each transfer is played by the test itself, which holds the
// transfer still until the line has been drawn; nothing depends on how fast
// the machine is. Over 127.0.0.1 only; every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_writer.h"
#include "base/progress.h"
#include "receiver.h"
#include "recv/extract.h"
#include "send/append_tree.h"
#include "send/measure_tree.h"
#include "session/session.h"
#include "subprocess.h"
#include "testing/scratch_dir.h"
#include "token/token.h"

// GCC 12 reports Asio's coroutine frame allocator (aligned_alloc paired with
// its own matching free) as mismatched once it inlines both; a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The binary started with standard output and standard error on the
// subordinate side of a fresh pseudo-terminal (raw, so bytes pass
// unchanged, 120 columns wide), with `env` set on top of ours. Everything
// it writes collects in `output`. Ended by its process id when dropped.
class TerminalChild {
 public:
  TerminalChild(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env) {
    termios raw{};
    ::cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    int sub = -1;
    if (::openpty(&master_, &sub, nullptr, &raw, &size) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(sub, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) {
        replaced = replaced || var.starts_with(name + "=");
      }
      if (!replaced && !var.starts_with("NO_COLOR=")) vars.push_back(var);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sub, 1);
    posix_spawn_file_actions_adddup2(&actions, sub, 2);
    if (::posix_spawn(&pid_, KARVELO_BINARY, &actions, nullptr, argv.data(),
                      envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(sub);
  }
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;
  ~TerminalChild() {
    kill();
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }

  // Reads until `done(output)` holds; false when the output ends or stays
  // still for the bound first.
  bool wait_for(const std::function<bool(const std::string&)>& done) {
    auto deadline =
        Clock::now() + std::chrono::milliseconds(testing::kWaitMillis);
    while (!done(output)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
        return false;
      }
    }
    return true;
  }

  // Reads to the end of the output and returns the exit status (-1 when
  // the child did not exit normally within the bound).
  int finish() {
    while (read_some(testing::kWaitMillis)) {
    }
    if (pid_ <= 0) return -1;
    int wstatus = 0;
    pid_t waited = 0;
    auto deadline =
        Clock::now() + std::chrono::milliseconds(testing::kWaitMillis);
    while ((waited = ::waitpid(pid_, &wstatus, WNOHANG)) == 0 &&
           Clock::now() < deadline) {
      ::usleep(10000);
    }
    if (waited != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string output;

 private:
  bool read_some(int timeout_ms) {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child's side is closed
    output.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
};

// The lines a terminal shows after playing `output`: a carriage return goes
// back to the start of the line, "ESC [ K" erases from there to its end,
// colour sequences take no room, a line feed ends the line.
std::vector<std::string> screen_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.push_back(line);
      line.clear();
      column = 0;
    } else if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      std::size_t end = output.find_first_of("Km", i + 2);
      if (end == std::string::npos) break;
      if (output[end] == 'K') line.resize(std::min(line.size(), column));
      i = end;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The status lines drawn in `output`: the text after each carriage return
// that is not just an erase, with colour sequences removed.
std::vector<std::string> status_lines(const std::string& output) {
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  std::vector<std::string> found;
  std::size_t at = 0;
  while ((at = output.find('\r', at)) != std::string::npos) {
    std::size_t end = output.find("\x1b[K", at);
    if (end == std::string::npos) break;
    std::string text =
        std::regex_replace(output.substr(at + 1, end - at - 1), kColour, "");
    if (!text.empty()) found.push_back(text);
    at = end;
  }
  return found;
}

std::size_t count_of(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos;
       at = output.find(text, at + 1)) {
    ++n;
  }
  return n;
}

// The token a receiver printed as its third line, its addresses replaced by
// 127.0.0.1; `port` gets its port.
std::optional<Token> loopback_token(const std::string& output,
                                    std::uint16_t* port) {
  auto lines = screen_lines(output);
  if (lines.size() < 3) return std::nullopt;
  auto token = Token::decode(lines[2]);
  if (!token) return std::nullopt;
  token->addrs = {asio::ip::make_address("127.0.0.1")};
  *port = token->port;
  return std::move(*token);
}

void make_tree(const std::string& root, const std::string& tag) {
  fs::create_directories(root + "/sub-" + tag);
  std::ofstream(root + "/sub-" + tag + "/file-" + tag) << "contents " << tag;
  std::ofstream(root + "/top-" + tag) << std::string(100000, 'x');
}

const std::regex kReceiverStatus(
    R"([0-9.]+ [KMGTPE]?i?B, [0-9]+ entr(y|ies), [0-9.]+ [KMGTPE]?i?B/s, [0-9]+:[0-9]{2})");
const std::regex kSenderStatus(
    R"([0-9.]+ [KMGTPE]?i?B \([0-9]+%\), [0-9]+/[0-9]+ entries, [0-9.]+ [KMGTPE]?i?B/s, [0-9]+:[0-9]{2}, [0-9]+:[0-9]{2} left)");
// With the sender's total the receiver's line has a percentage, and the
// time left once a rate is known.
const std::regex kReceiverStatusWithTotal(
    R"([0-9.]+ [KMGTPE]?i?B \([0-9]+%\), [0-9]+/[0-9]+ entries, [0-9.]+ [KMGTPE]?i?B/s, [0-9]+:[0-9]{2}(, [0-9]+:[0-9]{2} left)?)");
const std::regex kSentSummary(
    R"(sent [0-9.]+ [KMGTPE]?i?B in [0-9]+ entries in [0-9]+:[0-9]{2} \([0-9.]+ [KMGTPE]?i?B/s\))");
const std::regex kReceivedSummary(
    R"(received [0-9.]+ [KMGTPE]?i?B in [0-9]+ entries in [0-9]+:[0-9]{2} \([0-9.]+ [KMGTPE]?i?B/s\))");

bool any_matches(const std::vector<std::string>& lines, const std::regex& re) {
  for (const auto& l : lines) {
    if (std::regex_match(l, re)) return true;
  }
  return false;
}

// Which colour a run allows: the status line is dim unless NO_COLOR is set.
struct Style {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  bool coloured;
};

const std::vector<Style>& styles() {
  static const std::vector<Style> kStyles = {
      {"colour allowed", {{"TERM", "xterm-256color"}}, true},
      {"NO_COLOR set", {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, false},
  };
  return kStyles;
}

// Whether `output` holds escape sequences other than the erase that every
// redraw needs.
bool has_colour(const std::string& output) {
  static const std::regex kErase("\x1b\\[K");
  return std::regex_replace(output, kErase, "").find('\x1b') !=
         std::string::npos;
}

// The other end of a transfer, run by this test on a thread of its own with
// the program's own session and archive code. It holds the transfer at a
// gate (after the session is open, before any archive byte moves) until
// `open_gate`, so that the binary under test stays inside its transfer for
// as long as the test needs.
class Peer {
 public:
  Peer() : gate_(io_, Clock::time_point::max()) {}
  ~Peer() { (void)join(); }

  asio::io_context& io() { return io_; }

  // Runs `task` on the thread; its result is what `join` returns.
  void start(asio::awaitable<Result<void>> task) {
    asio::co_spawn(io_, std::move(task),
                   [this](std::exception_ptr e, Result<void> r) {
                     if (e) r = Error::other("peer threw");
                     result_ = std::move(r);
                   });
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(60)); });
  }

  asio::awaitable<void> wait_at_gate() {
    if (!opened_) {
      auto [ec] = co_await gate_.async_wait(kAsTuple);
      (void)ec;
    }
  }

  void open_gate() {
    asio::post(io_, [this] {
      opened_ = true;
      gate_.cancel();
    });
  }

  Result<void> join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  asio::io_context io_;
  asio::steady_timer gate_;
  bool opened_ = false;
  std::thread thread_;
  Result<void> result_ = Error::other("peer did not finish");
};

// Receives one archive into `dst` after the gate, then ends the session.
asio::awaitable<Result<void>> receive_after_gate(Peer& peer,
                                                 tcp::acceptor acceptor,
                                                 Secret<32> secret,
                                                 std::string dst) {
  auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
  if (ec) co_return Error::from(ec);
  auto session = co_await session::open_session(std::move(socket), secret,
                                                /*is_initiator=*/false);
  if (!session) co_return std::move(session).error();
  co_await peer.wait_at_gate();
  auto extracted = co_await recv::extract_archive(session->stream, dst);
  if (!extracted) co_return extracted;
  auto verified = co_await session::verify_archive(*session);
  if (!verified) co_return std::move(verified).error();
  if (*verified) {
    (void)co_await session::send_receipt(*session, (*verified)->tag);
  }
  co_return co_await session->stream.end_session();
}

// Sends the archive of `src` to 127.0.0.1:`port` after the gate; with
// `announce`, tells the receiver the archive's total before the gate, as a
// karvelo sender on a terminal does.
asio::awaitable<Result<void>> send_after_gate(Peer& peer, std::uint16_t port,
                                              Secret<32> secret,
                                              std::string src,
                                              bool announce = false) {
  tcp::socket socket(peer.io());
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await socket.async_connect(endpoint, kAsTuple);
  if (ec) co_return Error::from(ec);
  auto session = co_await session::open_session(std::move(socket), secret,
                                                /*is_initiator=*/true);
  if (!session) co_return std::move(session).error();
  if (announce) {
    std::atomic<bool> cancelled = false;
    ProgressTotal total = send::measure_tree(src, cancelled);
    session::VerifyMessage message =
        session::ArchiveTotal{total.bytes, total.entries};
    if (auto sent = co_await session->verifier->send(message); !sent) {
      co_return sent;
    }
  }
  co_await peer.wait_at_gate();
  archive::ArchiveWriter writer(session->stream);
  std::string name = ".";
  auto appended = co_await send::append_tree(writer, name, src);
  if (!appended) co_return appended;
  auto finished = co_await writer.finish_archive();
  co_await writer.release();
  if (!finished) co_return finished;
  auto delivered = co_await session::confirm_delivery(*session, {});
  if (!delivered) co_return std::move(delivered).error();
  co_return ok();
}

TEST(TerminalTest, SenderDrawsProgressWithTotalAndKeepsOnlyItsLines) {
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    const char* name;
    const Style& style;
    bool dangling;  // the tree holds a link to nothing, left out
  };
  const Case cases[] = {
      {"coloured", styles()[0], false},
      {"without colour", styles()[1], false},
      // The walk's warning comes while the status line is drawn, and the
      // transfer ends with its count: the erased line leaves both alone.
      {"entry left out", styles()[0], true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir tmp;
    std::string src = tmp / "src", dst = tmp / "dst";
    make_tree(src, "src");
    if (c.dangling) fs::create_symlink("nowhere", src + "/dangling");
    fs::create_directories(dst);

    Peer peer;
    tcp::acceptor acceptor(peer.io(), {asio::ip::make_address("127.0.0.1"), 0});
    Token token;
    token.addrs = {asio::ip::make_address("127.0.0.1")};
    randombytes_buf(token.secret.data(), token.secret.size());
    token.port = acceptor.local_endpoint().port();
    peer.start(
        receive_after_gate(peer, std::move(acceptor), token.secret, dst));

    TerminalChild send({"karvelo", "send", src, token.encode()}, c.style.env);
    ASSERT_TRUE(send.started());
    // The receiving end holds still, so the sender cannot end before its
    // walk's total gives a percentage and the time left.
    bool drawn = send.wait_for([](const std::string& o) {
      return any_matches(status_lines(o), kSenderStatus);
    });
    peer.open_gate();
    EXPECT_TRUE(drawn) << send.output;
    EXPECT_EQ(send.finish(), c.dangling ? 1 : 0) << send.output;
    auto received = peer.join();
    EXPECT_TRUE(received) << received.error().message();

    auto lines = screen_lines(send.output);
    ASSERT_EQ(lines.size(), c.dangling ? 6u : 5u) << send.output;
    EXPECT_EQ(lines[0], "send folder " + src);
    EXPECT_EQ(lines[1],
              "new connection to 127.0.0.1:" + std::to_string(token.port));
    EXPECT_EQ(lines[2], "read from dir: " + src);
    if (!c.dangling) {
      EXPECT_EQ(lines[3], "done");
      EXPECT_TRUE(std::regex_match(lines[4], kSentSummary)) << lines[4];
    } else {
      EXPECT_EQ(lines[3], "left out: could not open `" + src +
                              "/dangling`: No such file or directory (os "
                              "error 2)");
      EXPECT_TRUE(std::regex_match(lines[4], kSentSummary)) << lines[4];
      EXPECT_EQ(lines[5],
                "1 entry was not sent as found (named above); the receiver "
                "confirmed everything else");
    }
    EXPECT_EQ(has_colour(send.output), c.style.coloured) << send.output;
  }
}

TEST(TerminalTest, ReceiverDrawsProgressAndKeepsOnlyItsLines) {
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    const char* name;
    const Style& style;
    bool announce;  // the sender tells its total
    const std::regex& status;
  };
  const Case cases[] = {
      {"coloured", styles()[0], false, kReceiverStatus},
      {"without colour", styles()[1], false, kReceiverStatus},
      {"with the sender's total", styles()[1], true, kReceiverStatusWithTotal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Style& style = c.style;
    testing::ScratchDir tmp;
    std::string src = tmp / "src", dst = tmp / "dst";
    make_tree(src, "src");

    TerminalChild recv({"karvelo", "recv", dst}, style.env);
    ASSERT_TRUE(recv.started());
    ASSERT_TRUE(recv.wait_for(
        [](const std::string& o) { return count_of(o, "\n") >= 3; }));
    std::uint16_t port = 0;
    auto token = loopback_token(recv.output, &port);
    ASSERT_TRUE(token.has_value()) << recv.output;

    Peer peer;
    peer.start(send_after_gate(peer, port, token->secret, src, c.announce));
    bool drawn = recv.wait_for([&c](const std::string& o) {
      return any_matches(status_lines(o), c.status);
    });
    peer.open_gate();
    EXPECT_TRUE(drawn) << recv.output;
    auto sent = peer.join();
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(recv.wait_for([](const std::string& o) {
      return count_of(o, "\nreceived ") == 1 && o.ends_with("\n");
    })) << recv.output;
    recv.kill();

    auto lines = screen_lines(recv.output);
    ASSERT_EQ(lines.size(), 7u) << recv.output;
    EXPECT_EQ(lines[0], "write into folder " + dst);
    EXPECT_EQ(lines[1], "token to copy to peer:");
    EXPECT_TRUE(lines[3].starts_with("new connection from 127.0.0.1:"))
        << lines[3];
    EXPECT_EQ(lines[4], "write into dir: " + dst);
    EXPECT_EQ(lines[5], "done");
    EXPECT_TRUE(std::regex_match(lines[6], kReceivedSummary)) << lines[6];
    EXPECT_EQ(has_colour(recv.output), style.coloured) << recv.output;
  }
}

// A token with one character wrong names the right receiver with another
// secret: the channel never opens, and the sender's line says what to check.
TEST(TerminalTest, SenderWaitingForTheChannelSuggestsCheckingTheToken) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  make_tree(src, "src");
  testing::Receiver recv(dst);
  TerminalChild send({"karvelo", "send", src, recv.other_token},
                     styles()[1].env);
  ASSERT_TRUE(send.started());
  EXPECT_TRUE(send.wait_for([](const std::string& o) {
    return o.find("check that the token was copied whole") != std::string::npos;
  })) << send.output;
  send.kill();
  auto lines = screen_lines(send.output);
  ASSERT_GE(lines.size(), 2u) << send.output;
  EXPECT_EQ(lines[0], "send folder " + src);
  EXPECT_EQ(lines[1],
            "new connection to 127.0.0.1:" + std::to_string(recv.port));
}

TEST(TerminalTest, DumbTerminalGetsOnlyTheConsoleLines) {
  testing::ScratchDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  make_tree(src, "src");
  std::vector<std::pair<std::string, std::string>> env = {{"TERM", "dumb"}};

  TerminalChild recv({"karvelo", "recv", dst}, env);
  ASSERT_TRUE(recv.wait_for(
      [](const std::string& o) { return count_of(o, "\n") >= 3; }));
  std::uint16_t port = 0;
  auto token = loopback_token(recv.output, &port);
  ASSERT_TRUE(token.has_value()) << recv.output;
  TerminalChild send({"karvelo", "send", src, token->encode()}, env);
  EXPECT_EQ(send.finish(), 0);
  ASSERT_TRUE(recv.wait_for([](const std::string& o) {
    return o.ends_with("\ndone\n");
  })) << recv.output;
  recv.kill();

  EXPECT_EQ(send.output,
            "send folder " + src + "\nnew connection to 127.0.0.1:" +
                std::to_string(port) + "\nread from dir: " + src + "\ndone\n");
  auto lines = screen_lines(recv.output);
  ASSERT_EQ(lines.size(), 6u) << recv.output;
  EXPECT_TRUE(lines[3].starts_with("new connection from 127.0.0.1:"));
  EXPECT_EQ(recv.output, "write into folder " + dst +
                             "\ntoken to copy to peer:\n" + lines[2] + "\n" +
                             lines[3] + "\nwrite into dir: " + dst +
                             "\ndone\n");
}

}  // namespace
}  // namespace karvelo
