// Extraction of an archive given as a file (KARVELO_BENCH_ARCHIVE) into a
// fresh temporary folder, once per iteration: for archives made elsewhere,
// such as the hostile ones of bench/walk_bomb.py. Besides the wall time it
// reports the CPU time of the whole process (the extraction's blocking jobs
// run on other threads) and whether the archive was refused; an archive
// that is refused is a result here, not a failure of the benchmark.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "micro_support.h"
#include "recv/extract.h"

namespace karvelo::recv {
namespace {

void BM_ExtractArchiveFile(benchmark::State& state) {
  const char* path = std::getenv("KARVELO_BENCH_ARCHIVE");
  if (path == nullptr) {
    state.SkipWithError("set KARVELO_BENCH_ARCHIVE to a tar file");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> archive(std::istreambuf_iterator<char>(in),
                                          {});
  if (archive.empty()) {
    state.SkipWithError("the archive file is empty or cannot be read");
    return;
  }
  const auto base = std::filesystem::temp_directory_path();
  double cpu = 0;
  int refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string pattern = (base / "karvelo-micro-XXXXXX").string();
    const std::string target = ::mkdtemp(pattern.data());
    state.ResumeTiming();
    const double before = micro::process_cpu_seconds();
    micro::MemorySource source(archive);
    micro::run_task([&]() -> asio::awaitable<void> {
      auto r = co_await extract_archive(source, target);
      if (!r) ++refused;
    });
    cpu += micro::process_cpu_seconds() - before;
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["process_cpu_s"] = cpu / runs;
  state.counters["refused"] = refused / runs;
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(archive.size()));
}
BENCHMARK(BM_ExtractArchiveFile)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace karvelo::recv
