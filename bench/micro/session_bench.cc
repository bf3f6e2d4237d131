// The whole engine over a loopback socket pair in one io_context: both ends
// of a session, payload written in the archive's 8 KiB pieces and read back
// (handshake, channel, frames, cipher, queues and the socket).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "session/session.h"

namespace karvelo::session {
namespace {

using asio::ip::tcp;

// Both ends must hold the same secret, so it is a fixed pattern: byte i is i * 3 + 1, giving 1, 4,
// 7 up to 94 for i = 31, which still fits one byte.
Secret<32> bench_secret() {
  Secret<32> s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    s.data()[i] = static_cast<std::uint8_t>(i * 3 + 1);
  }
  return s;
}

// Runs handlers one at a time and tests `until` before each; false means 60 seconds passed first.
// The 50 ms limit on each wait lets the deadline be checked even when no handler becomes ready.
template <typename Until>
bool run_until(asio::io_context& io, Until until) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!until()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

void BM_SessionPayload(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPerIteration = 16 * 1024 * 1024;
  asio::io_context io;
  // Port 0 lets the system pick a free port. The connect below can finish before `accept` is
  // called, because the listening socket queues the connection.
  tcp::acceptor acceptor(io,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket first(io);
  first.connect(acceptor.local_endpoint());
  tcp::socket second = acceptor.accept();
  const Secret<32> secret = bench_secret();
  std::optional<ExtensionStream> sender, receiver;
  bool failed = false;
  // The coroutines use this closure's captures after they suspend, so it is a named local that
  // outlives the run below.
  auto open =
      [&](tcp::socket s, bool initiator,
          std::optional<ExtensionStream>& out) -> asio::awaitable<void> {
    auto r = co_await open_session(std::move(s), secret, initiator);
    if (r) {
      out.emplace(std::move(r->stream));
    } else {
      failed = true;
    }
  };
  asio::co_spawn(io, open(std::move(first), true, sender), asio::detached);
  asio::co_spawn(io, open(std::move(second), false, receiver), asio::detached);
  // A failure also ends the wait, so `failed` is tested again to tell it from two open streams.
  if (!run_until(io, [&] { return failed || (sender && receiver); }) ||
      failed) {
    state.SkipWithError("session did not open");
    return;
  }
  const std::vector<std::uint8_t> data(piece, 0x42);
  for (auto _ : state) {
    bool wrote = false, read = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The registered sizes divide 16 MiB evenly (8192 gives 2048 writes), so the bytes
          // written match the total the reader waits for.
          for (std::size_t sent = 0; sent < kPerIteration; sent += piece) {
            auto n = co_await sender->write(data);
            if (!n) {
              failed = true;
              break;
            }
          }
          wrote = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffer(8192);
          // Progress is counted in bytes, not writes: with this 8192-byte buffer, a 65536-byte
          // piece takes at least eight reads.
          for (std::size_t got = 0; got < kPerIteration;) {
            auto n = co_await receiver->read(buffer);
            // A read of 0 is the stream's end before the full total; without this test the loop
            // would never finish.
            if (!n || *n == 0) {
              failed = true;
              break;
            }
            got += *n;
          }
          read = true;
        },
        asio::detached);
    if (!run_until(io, [&] { return wrote && read; }) || failed) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  // Payload counts once, although the measured time covers the work of both ends.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_SessionPayload)
    ->Arg(512)
    ->Arg(8192)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace karvelo::session
