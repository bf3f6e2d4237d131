// Extraction into a fresh temporary folder: an archive of many small files
// (the per-entry file-system work of the receiver) and one of a long file
// (its data path: gathering from the stream and writing into the file).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/tar_header.h"
#include "micro_support.h"
#include "recv/extract.h"

namespace karvelo::recv {
namespace {

// Appends a tar entry of `length` bytes of data to `out`.
void put_entry(std::vector<std::uint8_t>& out, const std::string& path,
               mode_t mode, std::size_t length) {
  struct stat st {};
  st.st_mode = mode;
  st.st_size = static_cast<off_t>(length);
  st.st_mtime = 1700000000;
  archive::TarHeader h;
  (void)h.set_path(path);
  h.set_metadata(st);
  h.set_cksum();
  out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  out.resize(out.size() + (length + 511) / 512 * 512, 0x33);
}

// Folders of 50 files of `size` bytes each, directory entries first.
std::vector<std::uint8_t> small_files_archive(int folders, std::size_t size) {
  std::vector<std::uint8_t> out;
  put_entry(out, "./", S_IFDIR | 0755, 0);
  for (int d = 0; d < folders; ++d) {
    const std::string dir = "./d" + std::to_string(d) + "/";
    put_entry(out, dir, S_IFDIR | 0755, 0);
    for (int f = 0; f < 50; ++f) {
      put_entry(out, dir + "f" + std::to_string(f), S_IFREG | 0644, size);
    }
  }
  out.resize(out.size() + 1024, 0);
  return out;
}

// Extracts `archive` into a fresh temporary folder once per iteration; the
// folder is made and removed outside the timing.
void extract_each_iteration(benchmark::State& state,
                            const std::vector<std::uint8_t>& archive) {
  const auto base = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    state.PauseTiming();
    std::string pattern = (base / "karvelo-micro-XXXXXX").string();
    const std::string target = ::mkdtemp(pattern.data());
    state.ResumeTiming();
    micro::MemorySource source(archive);
    bool ok = false;
    micro::run_task([&]() -> asio::awaitable<void> {
      auto r = co_await extract_archive(source, target);
      ok = static_cast<bool>(r);
    });
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("extraction failed");
      break;
    }
  }
}

// Arguments: bytes in each file, folders of 50 files.
void BM_ExtractSmallFiles(benchmark::State& state) {
  const auto folders = static_cast<int>(state.range(1));
  const auto archive =
      small_files_archive(folders, static_cast<std::size_t>(state.range(0)));
  extract_each_iteration(state, archive);
  state.SetItemsProcessed(state.iterations() * folders * 50);
}
// The last as many files as the small set of bench/run.sh.
BENCHMARK(BM_ExtractSmallFiles)
    ->Args({0, 20})
    ->Args({4096, 20})
    ->Args({4096, 400})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One file of range(0) MiB: bytes per second through the long-file path.
void BM_ExtractLongFile(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  std::vector<std::uint8_t> archive;
  put_entry(archive, "long.bin", S_IFREG | 0644, size);
  archive.resize(archive.size() + 1024, 0);
  extract_each_iteration(state, archive);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ExtractLongFile)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace karvelo::recv
