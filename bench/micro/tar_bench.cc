// Tar header encoding, and decoding through the archive reader.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/tar_header.h"
#include "micro_support.h"

namespace karvelo::archive {
namespace {

// The path and the time both depend on `i`, so successive headers differ.
TarHeader sample_header(int i) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 4096;
  st.st_mtime = 1700000000 + i;
  st.st_uid = 1000;
  st.st_gid = 1000;
  TarHeader h;
  (void)h.set_path("src/module/some_file_" + std::to_string(i) + ".cc");
  h.set_metadata(st);
  // The checksum covers the other header fields, so it is set last.
  h.set_cksum();
  return h;
}

void BM_TarHeaderEncode(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // The mask cycles `i` through 0 to 1023, keeping names at one to four digits.
    TarHeader h = sample_header(i++ & 1023);
    benchmark::DoNotOptimize(h.as_bytes().data());
  }
}
BENCHMARK(BM_TarHeaderEncode);

// Entries read from an archive of header-only (empty) files.
void BM_TarHeaderDecode(benchmark::State& state) {
  constexpr int kEntries = 1024;
  std::vector<std::uint8_t> archive;
  for (int i = 0; i < kEntries; ++i) {
    struct stat st {};
    // The size stays zero, so no data blocks follow and the archive is 1024 headers of 512 bytes.
    st.st_mode = S_IFREG | 0644;
    TarHeader h;
    (void)h.set_path("dir/file_" + std::to_string(i));
    h.set_metadata(st);
    h.set_cksum();
    archive.insert(archive.end(), h.as_bytes().begin(), h.as_bytes().end());
  }
  // Two zero blocks of 512 bytes mark the end of a tar archive.
  archive.resize(archive.size() + 1024, 0);
  for (auto _ : state) {
    // Reading uses up the source's view, so each iteration needs a new one; the archive bytes are
    // not copied.
    micro::MemorySource source(archive);
    int seen = 0;
    micro::run_task([&]() -> asio::awaitable<void> {
      ArchiveReader reader(source);
      for (;;) {
        auto entry = co_await reader.next_entry();
        // An error and the normal end both stop here; the count check below catches a reading that
        // stopped early.
        if (!entry || !*entry) break;
        ++seen;
      }
    });
    if (seen != kEntries) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_TarHeaderDecode);

}  // namespace
}  // namespace karvelo::archive
