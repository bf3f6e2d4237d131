// Fuzz target for the tar reader: any byte stream must give entries and then
// the end or an error, never a crash or a hang. Every entry's content is
// read through the reader and may not exceed its data runs. The stream is
// read twice, in one piece and in pieces of a size taken from the input
// length, and both readings must see the same entries, content and outcome.
// The input is expanded and mutated as `tar_input.h` describes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/tar_test_util.h"
#include "fuzz_check.h"
#include "tar_input.h"

namespace {

using karvelo::Result;
using karvelo::archive::ArchiveReader;
using karvelo::archive::Entry;
using karvelo::archive::Segment;
using karvelo::archive::read_testing::Bytes;
using karvelo::archive::read_testing::MemorySource;
using karvelo::archive::read_testing::run_task;

// Everything one reading saw, as text.
std::string describe(const Entry& entry) {
  std::string out;
  out += entry.type();
  out += '|' + entry.path() + '|';
  out += entry.link_name() ? "L" + *entry.link_name() : "-";
  out += '|' + std::to_string(entry.size()) + '|' + entry.header_name() + '|';
  out += entry.is_ustar() ? 'u' : '-';
  out += entry.is_gnu() ? 'g' : '-';
  auto mode = entry.mode();
  out += mode.ok() ? std::to_string(*mode) : mode.error().message();
  auto mtime = entry.mtime();
  out += '|' + (mtime.ok() ? std::to_string(*mtime) : mtime.error().message());
  auto pax = entry.pax_records();
  out += '|' + (pax.ok() ? std::to_string(pax->size()) : pax.error().message());
  for (const Segment& s : entry.segments()) {
    out += s.kind == Segment::Kind::kData ? " d" : " h";
    out += std::to_string(s.length);
  }
  return out;
}

asio::awaitable<std::vector<std::string>> read_all(const Bytes& bytes,
                                                   std::size_t piece) {
  std::vector<std::string> seen;
  MemorySource source(bytes, piece);
  ArchiveReader reader(source);
  // Every entry takes at least one header block of the stream.
  const std::size_t max_entries = bytes.size() / 512 + 1;
  std::size_t entries = 0;
  std::vector<std::uint8_t> buffer(8192);
  for (;;) {
    Result<std::optional<Entry>> next = co_await reader.next_entry();
    if (!next.ok()) {
      seen.push_back("error " + next.error().chain());
      co_return seen;
    }
    if (!*next) {
      seen.push_back("end");
      co_return seen;
    }
    FUZZ_CHECK(++entries <= max_entries);
    const Entry& entry = **next;
    seen.push_back(describe(entry));

    std::uint64_t runs = 0;
    for (const Segment& s : entry.segments())
      if (s.kind == Segment::Kind::kData) runs += s.length;
    // The content as its length and an FNV-1a hash of its bytes.
    std::uint64_t length = 0;
    std::uint64_t hash = 14695981039346656037u;
    std::string outcome;
    for (;;) {
      auto n = co_await reader.read_content(buffer);
      if (!n.ok()) {
        outcome = " read error " + n.error().chain();
        break;
      }
      if (*n == 0) break;
      FUZZ_CHECK(*n <= buffer.size());
      for (std::size_t i = 0; i < *n; ++i)
        hash = (hash ^ buffer[i]) * 1099511628211u;
      length += *n;
      FUZZ_CHECK(length <= runs);
    }
    seen.push_back(std::to_string(length) + " " + std::to_string(hash) +
                   outcome);
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data,
                                               std::size_t size,
                                               std::size_t max_size,
                                               unsigned int /*seed*/) {
  return karvelo::fuzz::mutate_archive_input(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Bytes bytes = karvelo::fuzz::expand_archive_input({data, size});
  const std::size_t piece = 1 + (size * 2654435761u) % 997;
  auto whole = run_task(read_all(bytes, SIZE_MAX));
  auto pieces = run_task(read_all(bytes, piece));
  FUZZ_CHECK(whole == pieces);
  return 0;
}
