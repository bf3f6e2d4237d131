// The input of the archive fuzz targets and the mutation that keeps it
// readable. An input is a tar stream with one addition: a repeat record
// (the marker, a 2-byte unit length and a 3-byte count, both little-endian)
// stands for the `unit` bytes before it written `count` more times, so that
// a few bytes of input make files far above the reader's and extractor's
// part sizes and sparse maps with many runs. The mutation lets libFuzzer
// change the bytes, then writes a correct checksum into every header (every
// block carrying a ustar or GNU magic), since a header with a wrong
// checksum ends the archive and most changes would otherwise be lost.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "archive/tar_layout.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                        std::size_t max_size);

namespace karvelo::fuzz {

inline constexpr std::string_view kRepeatMarker = "\x7fREPEAT";
// The largest expanded stream: long enough for a file of several parts.
inline constexpr std::size_t kMaxExpanded = 6 * 1024 * 1024;

// The tar stream an input stands for.
inline std::vector<std::uint8_t> expand_archive_input(
    std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t record = kRepeatMarker.size() + 5;
  while (i < in.size()) {
    if (in.size() - i >= record &&
        std::memcmp(in.data() + i, kRepeatMarker.data(),
                    kRepeatMarker.size()) == 0) {
      const std::uint8_t* p = in.data() + i + kRepeatMarker.size();
      std::size_t unit = p[0] | p[1] << 8;
      std::size_t count = p[2] | p[3] << 8 | p[4] << 16;
      unit = std::min(unit, out.size());
      if (unit > 0) {
        count = std::min(
            count, (kMaxExpanded - std::min(kMaxExpanded, out.size())) / unit);
        const std::size_t from = out.size() - unit;
        for (std::size_t k = 0; k < count; ++k)
          out.insert(out.end(), out.begin() + from, out.begin() + from + unit);
      }
      i += record;
      continue;
    }
    out.push_back(in[i++]);
  }
  return out;
}

// The repeat record for `count` more copies of the last `unit` bytes.
inline std::vector<std::uint8_t> repeat_record(std::size_t unit,
                                               std::size_t count) {
  std::vector<std::uint8_t> r(kRepeatMarker.begin(), kRepeatMarker.end());
  r.push_back(unit & 0xff);
  r.push_back(unit >> 8 & 0xff);
  r.push_back(count & 0xff);
  r.push_back(count >> 8 & 0xff);
  r.push_back(count >> 16 & 0xff);
  return r;
}

// Writes the checksum of every header block in `data`, wherever it starts:
// a block is taken as a header where a ustar or GNU magic sits at its
// magic field.
inline void fix_header_checksums(std::uint8_t* data, std::size_t size) {
  using namespace karvelo::archive;
  const std::size_t magic_at = kMagic.offset;
  if (size < kBlockSize) return;
  for (std::size_t h = 0; h + kBlockSize <= size; ++h) {
    if (std::memcmp(data + h + magic_at, "ustar", 5) != 0) continue;
    std::uint8_t* sum_field = data + h + kChecksum.offset;
    std::memset(sum_field, ' ', kChecksum.length);
    unsigned sum = 0;
    for (std::size_t k = 0; k < kBlockSize; ++k) sum += data[h + k];
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", sum & 0777777);
    std::memcpy(sum_field, digits, 6);
    sum_field[6] = 0;
  }
}

inline std::size_t mutate_archive_input(std::uint8_t* data, std::size_t size,
                                        std::size_t max_size) {
  size = LLVMFuzzerMutate(data, size, max_size);
  fix_header_checksums(data, size);
  return size;
}

}  // namespace karvelo::fuzz
