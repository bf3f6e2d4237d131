// Two sessions over a loopback socket pair in one io_context: opening with
// equal and with different secrets, bytes both ways, the end of a session,
// an undecodable frame, delivery to a slow reader, a large stream, and the
// bound on received bytes waiting in memory while the reader stalls. Waits
// are bounded; no assertion depends on how fast the machine is.
#include "session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "testing/loopback.h"
#include "wire/inbound_budget.h"

namespace karvelo::session {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::seconds(120);
constexpr std::size_t kMiB = 1024 * 1024;

Secret<32> secret_of(std::uint8_t seed) {
  Secret<32> s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    s.data()[i] = static_cast<std::uint8_t>(seed + i);
  }
  return s;
}

// The byte at `offset` of the test streams: not periodic in any block size.
std::uint8_t byte_at(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 2654435761u) >> 13);
}

void fill(std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = byte_at(offset + i);
  }
}

// Standard error redirected into a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    ::lseek(::fileno(file_), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(::fileno(file_), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

class SessionTest : public ::testing::Test {
 protected:
  std::pair<tcp::socket, tcp::socket> connect_pair(int buffer_size = 0) {
    return wire::loopback_socket_pair(io_, buffer_size);
  }

  // Spawns `task` on the test's io_context; `done` is set when it ends.
  template <typename Task>
  void spawn(Task task, bool* done) {
    asio::co_spawn(
        io_,
        [task = std::move(task), done]() mutable -> asio::awaitable<void> {
          co_await task();
          if (done) *done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }

  // Runs the io_context until `until()` holds or `bound` has passed.
  void run_until(const std::function<bool()>& until,
                 std::chrono::steady_clock::duration bound = kBound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(50ms);
    }
  }

  // Opens both ends over a fresh pair; fails the test if either fails.
  void open_both(const Secret<32>& a, const Secret<32>& b,
                 wire::ProtocolTiming timing = {}, int buffer_size = 0) {
    auto [first, second] = connect_pair(buffer_size);
    spawn(
        [&, s = std::move(first), a,
         timing]() mutable -> asio::awaitable<void> {
          auto r = co_await open_session(std::move(s), a, true, timing);
          if (r) {
            initiator_.emplace(std::move(r->stream));
          } else {
            ADD_FAILURE() << r.error().message();
          }
        },
        &initiator_done_);
    spawn(
        [&, s = std::move(second), b,
         timing]() mutable -> asio::awaitable<void> {
          auto r = co_await open_session(std::move(s), b, false, timing);
          if (r) {
            responder_.emplace(std::move(r->stream));
          } else {
            ADD_FAILURE() << r.error().message();
          }
        },
        &responder_done_);
  }

  bool both_open() const { return initiator_done_ && responder_done_; }

  // Writes `total` bytes of the test pattern in writes of `chunk` bytes;
  // `accepted` counts what the stream took.
  static asio::awaitable<void> write_pattern(ExtensionStream& stream,
                                             std::uint64_t total,
                                             std::size_t chunk,
                                             std::uint64_t* accepted) {
    std::vector<std::uint8_t> buf;
    while (*accepted < total) {
      buf.resize(std::min<std::uint64_t>(chunk, total - *accepted));
      fill(buf, *accepted);
      auto n = co_await stream.write(buf);
      if (!n) {
        ADD_FAILURE() << n.error().message();
        co_return;
      }
      *accepted += *n;
    }
  }

  // Reads `total` bytes and checks them against the test pattern; `read`
  // counts what arrived. Before each read `pause` is awaited, if given.
  static asio::awaitable<void> read_pattern(
      ExtensionStream& stream, std::uint64_t total, std::size_t chunk,
      std::uint64_t* read,
      std::function<asio::awaitable<void>()> pause = nullptr) {
    std::vector<std::uint8_t> buf(chunk);
    while (*read < total) {
      if (pause) co_await pause();
      auto n = co_await stream.read(buf);
      if (!n) {
        ADD_FAILURE() << n.error().message() << " after " << *read;
        co_return;
      }
      for (std::size_t i = 0; i < *n; ++i) {
        if (buf[i] != byte_at(*read + i)) {
          ADD_FAILURE() << "wrong byte at " << *read + i;
          co_return;
        }
      }
      *read += *n;
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{
      io_.get_executor()};
  bool initiator_done_ = false;
  bool responder_done_ = false;
  std::optional<ExtensionStream> initiator_;
  std::optional<ExtensionStream> responder_;
};

TEST_F(SessionTest, SameSecretOpensAndBytesPassBothWaysInOrder) {
  StderrCapture err;
  open_both(secret_of(1), secret_of(1));
  run_until([&] { return both_open(); });
  ASSERT_TRUE(initiator_ && responder_);

  std::uint64_t sent = 0, got = 0, back_sent = 0, back_got = 0;
  bool done = false;
  spawn(
      [&]() -> asio::awaitable<void> {
        co_await write_pattern(*initiator_, 100000, 1000, &sent);
        co_await read_pattern(*initiator_, 50000, 4096, &back_got);
      },
      nullptr);
  spawn(
      [&]() -> asio::awaitable<void> {
        co_await read_pattern(*responder_, 100000, 512, &got);
        co_await write_pattern(*responder_, 50000, 777, &back_sent);
      },
      &done);
  run_until([&] { return done && back_got == 50000; });
  EXPECT_EQ(got, 100000u);
  EXPECT_EQ(back_got, 50000u);
  EXPECT_EQ(err.text(), "");
}

TEST_F(SessionTest, DifferentSecretsNeverOpenAndPrintNothing) {
  StderrCapture err;
  auto [first, second] = connect_pair();
  bool a_done = false, b_done = false;
  spawn(
      [&, s = std::move(first)]() mutable -> asio::awaitable<void> {
        (void)co_await open_session(std::move(s), secret_of(1), true);
      },
      &a_done);
  spawn(
      [&, s = std::move(second)]() mutable -> asio::awaitable<void> {
        (void)co_await open_session(std::move(s), secret_of(2), false);
      },
      &b_done);
  // A bounded look: neither end may get a handle or report anything.
  run_until([&] { return a_done || b_done; }, 1500ms);
  EXPECT_FALSE(a_done);
  EXPECT_FALSE(b_done);
  EXPECT_EQ(err.text(), "");
}

// The peer's close ends the stream with a read that says who closed it.
TEST_F(SessionTest, ReadFailsNamingThePeerOnceThePeerEndedItsSession) {
  StderrCapture err;
  // A short receive timeout, so that the receiver's close comes soon.
  wire::ProtocolTiming timing{.keepalive = 100ms, .receive_timeout = 1s};
  open_both(secret_of(3), secret_of(3), timing);
  run_until([&] { return both_open(); });
  ASSERT_TRUE(initiator_ && responder_);

  std::optional<Result<std::size_t>> read;
  spawn(
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await responder_->end_session()).ok());
        std::vector<std::uint8_t> buf(512);
        read.emplace(co_await initiator_->read(buf));
      },
      nullptr);
  run_until([&] { return read.has_value(); });
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().message(), "the receiver closed the connection");
  EXPECT_EQ(read->error().kind(), ErrorKind::kUnexpectedEof);
}

// A session its owner drops without ending it (an error path, a session
// nobody took) resets its connection at once: the peer reads why instead
// of waiting, kept alive by keepalives of an engine nobody uses any more.
TEST_F(SessionTest, SessionDroppedWithoutAnEndResetsItsConnection) {
  StderrCapture err;
  // Timers far beyond the wait below: only the reset can end the read.
  wire::ProtocolTiming timing{.keepalive = 100ms, .receive_timeout = 1h};
  open_both(secret_of(4), secret_of(4), timing);
  run_until([&] { return both_open(); });
  ASSERT_TRUE(initiator_ && responder_);
  responder_.reset();
  std::optional<Result<std::size_t>> read;
  spawn(
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(512);
        read.emplace(co_await initiator_->read(buf));
      },
      nullptr);
  run_until([&] { return read.has_value(); }, 5s);
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().message(), "the connection was reset");
}

TEST_F(SessionTest, UndecodableFrameAfterStartPrintsOneErrorAndGoesOn) {
  StderrCapture err;
  auto [first, second] = connect_pair();
  // The peer here is built by hand, so that it can send a message the
  // session cannot decode: an Options whose name is not UTF-8.
  std::optional<wire::ProtocolChannel> raw_channel;
  std::optional<wire::ExtensionHandle> raw_handle;
  bool raw_open = false;
  spawn(
      [&, s = std::move(first)]() mutable -> asio::awaitable<void> {
        wire::PeerProtocol protocol(
            std::move(s), wire::ProtocolOptions{.is_initiator = true});
        wire::Key key;
        std::copy_n(secret_of(4).data(), 32, key.begin());
        EXPECT_TRUE(
            (co_await protocol.commands().send(wire::OpenChannel{key})).ok());
        for (;;) {
          std::optional<wire::ProtocolItem> item = co_await protocol.next();
          if (!item) break;
          auto* event = std::get_if<wire::ProtocolEvent>(&item->value);
          if (!event) continue;
          if (auto* opened = std::get_if<wire::ChannelOpened>(event)) {
            raw_channel.emplace(std::move(opened->channel));
            break;
          }
        }
        // Keeps the engine moving, silently.
        asio::co_spawn(
            io_,
            [p = std::move(protocol)]() mutable -> asio::awaitable<void> {
              for (;;) {
                std::optional<wire::ProtocolItem> item = co_await p.next();
                if (!item) break;
              }
            },
            asio::detached);
        std::string name = "karvelo";
        auto handle = co_await raw_channel->register_extension(std::move(name));
        EXPECT_TRUE(handle.ok());
        raw_handle.emplace(std::move(*handle));
        raw_open = true;
      },
      nullptr);
  bool open = false;
  spawn(
      [&, s = std::move(second)]() mutable -> asio::awaitable<void> {
        auto r = co_await open_session(std::move(s), secret_of(4), false);
        if (!r) {
          ADD_FAILURE() << r.error().message();
          co_return;
        }
        responder_.emplace(std::move(r->stream));
      },
      &open);
  run_until([&] { return raw_open && open; });
  ASSERT_TRUE(raw_open && open);

  std::optional<Result<std::size_t>> read;
  std::vector<std::uint8_t> buf(512);
  wire::Options bad;
  bad.extensions.push_back("\xff");
  std::vector<std::uint8_t> payload = {1, 2, 3};
  spawn(
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await raw_channel->send(bad)).ok());
        EXPECT_TRUE((co_await raw_handle->send(payload)).ok());
        read.emplace(co_await responder_->read(buf));
      },
      nullptr);
  run_until([&] { return read.has_value(); });
  ASSERT_TRUE(read.has_value() && read->ok());
  EXPECT_EQ(**read, 3u);
  EXPECT_EQ(err.text(),
            "Error: failed to decode Protobuf message: Options.extensions: "
            "invalid string value: data is not UTF-8 encoded\n");
}

TEST_F(SessionTest, FinishDeliversTheLastBytesToASlowReader) {
  StderrCapture err;
  open_both(secret_of(5), secret_of(5));
  run_until([&] { return both_open(); });
  ASSERT_TRUE(initiator_ && responder_);

  constexpr std::uint64_t kTotal = 8 * kMiB;
  std::uint64_t sent = 0, got = 0;
  std::optional<Result<void>> finished;
  spawn(
      [&]() -> asio::awaitable<void> {
        co_await write_pattern(*initiator_, kTotal, 8192, &sent);
        finished.emplace(co_await initiator_->finish());
        initiator_.reset();  // the sending process would end here
      },
      nullptr);
  asio::steady_timer nap(io_);
  bool read_all = false;
  spawn(
      [&]() -> asio::awaitable<void> {
        co_await read_pattern(*responder_, kTotal, 64 * 1024, &got,
                              [&]() -> asio::awaitable<void> {
                                nap.expires_after(2ms);
                                co_await nap.async_wait(asio::use_awaitable);
                              });
        (void)co_await responder_->end_session();
      },
      &read_all);
  run_until([&] { return read_all && finished.has_value(); });
  EXPECT_EQ(got, kTotal);
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->ok()) << finished->error().message();
  EXPECT_EQ(err.text(), "");
}

TEST_F(SessionTest, LargeStreamPassesIntact) {
  open_both(secret_of(6), secret_of(6));
  run_until([&] { return both_open(); });
  ASSERT_TRUE(initiator_ && responder_);

  constexpr std::uint64_t kTotal = 256 * kMiB;
  std::uint64_t sent = 0, got = 0;
  std::optional<Result<void>> finished;
  spawn(
      [&]() -> asio::awaitable<void> {
        co_await write_pattern(*initiator_, kTotal, kMiB, &sent);
        finished.emplace(co_await initiator_->finish());
      },
      nullptr);
  bool read_all = false;
  spawn(
      [&]() -> asio::awaitable<void> {
        co_await read_pattern(*responder_, kTotal, 64 * 1024, &got);
        (void)co_await responder_->end_session();
      },
      &read_all);
  run_until([&] { return read_all && finished.has_value(); }, 600s);
  EXPECT_EQ(got, kTotal);
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->ok());
}

TEST_F(SessionTest, QueuedBytesStayBoundedWhileTheReaderStalls) {
  StderrCapture err;
  // Short timers: a receive timeout that ran on while reading is paused
  // would end the session during the stall, which lasts twice as long. (Not
  // shorter: a loaded machine running the sanitizer build can hold the
  // event loop for a good part of a second.)
  wire::ProtocolTiming timing{.keepalive = 100ms, .receive_timeout = 2s};
  open_both(secret_of(7), secret_of(7), timing, 64 * 1024);
  run_until([&] { return both_open(); });
  ASSERT_TRUE(initiator_ && responder_);

  constexpr std::uint64_t kTotal = 64 * kMiB;
  std::uint64_t sent = 0, got = 0, most_queued = 0;
  std::optional<Result<void>> finished;
  spawn(
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(kMiB);
        while (sent < kTotal) {
          fill(buf, sent);
          auto n = co_await initiator_->write(buf);
          if (!n) {
            ADD_FAILURE() << n.error().message();
            co_return;
          }
          sent += *n;
          most_queued = std::max(most_queued, sent - got);
        }
        finished.emplace(co_await initiator_->finish());
      },
      nullptr);
  bool read_all = false;
  asio::steady_timer stall(io_);
  spawn(
      [&]() -> asio::awaitable<void> {
        stall.expires_after(4s);
        co_await stall.async_wait(asio::use_awaitable);
        co_await read_pattern(*responder_, kTotal, 64 * 1024, &got);
        (void)co_await responder_->end_session();
      },
      &read_all);
  run_until([&] { return read_all && finished.has_value(); });
  EXPECT_EQ(got, kTotal);
  // What the writer got rid of but the reader has not taken: the engine's
  // bound on unread payload and one message above it, plus one message in
  // each of the outbound queue, the frame writer, the frame reader and the
  // stream's remainder, plus small socket buffers.
  EXPECT_LE(most_queued, wire::kInboundBudgetBytes + 8 * kMiB);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace karvelo::session
