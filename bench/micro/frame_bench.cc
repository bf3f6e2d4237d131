// Frame encoding and decoding with the transport cipher installed: one
// extension message of the archive's usual payload sizes per frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <variant>

#include "wire/cipher.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace karvelo::wire {
namespace {

TransportCipher test_cipher() {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  key[0] = 7;
  nonce[0] = 9;
  return TransportCipher(key, nonce);
}

ChannelMessage extension_message(std::size_t size) {
  return ChannelMessage{1, Extension{0, Bytes(size, 0x5a)}};
}

void BM_FrameRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  FrameWriter writer;
  FrameReader reader;
  writer.install_cipher(test_cipher());
  reader.set_expected_kind(FrameKind::kMessage);
  reader.install_cipher(test_cipher());
  const ChannelMessage message = extension_message(size);
  for (auto _ : state) {
    writer.queue(message);
    if (writer.encode()) state.SkipWithError("encode failed");
    auto bytes = writer.pending();
    while (!bytes.empty()) {
      auto space = reader.read_space();
      const std::size_t n = std::min(space.size(), bytes.size());
      std::memcpy(space.data(), bytes.data(), n);
      reader.commit(n);
      writer.consume(n);
      bytes = writer.pending();
    }
    auto next = reader.next();
    if (!std::holds_alternative<ChannelMessage>(next)) {
      state.SkipWithError("no message decoded");
      break;
    }
    benchmark::DoNotOptimize(next);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FrameRoundTrip)->Arg(512)->Arg(8192)->Arg(65536);

void BM_CipherApply(benchmark::State& state) {
  TransportCipher cipher = test_cipher();
  Bytes data(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    cipher.apply(data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * data.size()));
}
// 8197 bytes is one extension frame of 8 KiB: each piece starts and ends
// inside a keystream block, which costs about a fifth of the speed; 65536
// is a writer buffer sealed in one pass.
BENCHMARK(BM_CipherApply)->Arg(8192)->Arg(8197)->Arg(65536);

}  // namespace
}  // namespace karvelo::wire
