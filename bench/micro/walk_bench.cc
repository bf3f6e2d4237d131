// The sending walk of a tree of many files into a sink that encrypts what it
// is given, as the session's event loop does, and drops it: how long the
// walk takes when its reads can overlap the cipher and each other. Besides
// the wall time it reports the CPU time of the whole process, for the walk's
// jobs run on other threads. The tree is made once, below the temporary
// folder, and read from the page cache.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "micro_support.h"
#include "send/append_tree.h"

namespace karvelo::send {
namespace {

namespace fs = std::filesystem;

// Encrypts every byte written with XSalsa20 and keeps none.
class CipherSink final : public ByteSink {
 public:
  asio::awaitable<Result<std::size_t>> write(
      std::span<const std::uint8_t> buffer) override {
    out_.resize(buffer.size());
    crypto_stream_xsalsa20_xor(out_.data(), buffer.data(), buffer.size(),
                               nonce_, key_);
    bytes_ += buffer.size();
    co_return buffer.size();
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> out_;
  std::uint8_t nonce_[crypto_stream_xsalsa20_NONCEBYTES] = {};
  std::uint8_t key_[crypto_stream_xsalsa20_KEYBYTES] = {};
  std::uint64_t bytes_ = 0;
};

// `folders` folders of `files` files of `size` bytes each.
std::string make_tree(std::int64_t folders, std::int64_t files,
                      std::int64_t size) {
  const fs::path root = fs::temp_directory_path() /
                        ("karvelo-walk-bench-" + std::to_string(folders) + "-" +
                         std::to_string(files) + "-" + std::to_string(size));
  if (fs::exists(root / "done")) return root;
  fs::remove_all(root);
  const std::string bytes(static_cast<std::size_t>(size), 'x');
  for (std::int64_t d = 0; d < folders; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (std::int64_t f = 0; f < files; ++f) {
      std::ofstream(folder / ("f" + std::to_string(f))) << bytes;
    }
  }
  std::ofstream(root / "done") << "";
  return root;
}

// Arguments: folders, files in each, bytes in each file.
void BM_WalkIntoCipher(benchmark::State& state) {
  const std::string root =
      make_tree(state.range(0), state.range(1), state.range(2));
  std::uint64_t bytes = 0;
  const double cpu_before = micro::process_cpu_seconds();
  for (auto _ : state) {
    CipherSink sink;
    bool ok = false;
    micro::run_task([&]() -> asio::awaitable<void> {
      archive::ArchiveWriter writer(sink);
      ok = (co_await append_tree(writer, ".", root)).ok();
    });
    if (!ok) state.SkipWithError("the walk failed");
    bytes += sink.bytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_s_per_walk"] =
      (micro::process_cpu_seconds() - cpu_before) /
      static_cast<double>(state.iterations());
}
// Like the small set (4 KiB files), the mixed set's typical file (32 KiB)
// and a few large files.
BENCHMARK(BM_WalkIntoCipher)
    ->Args({40, 50, 4096})
    ->Args({40, 25, 32768})
    ->Args({1, 4, 64 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace karvelo::send
