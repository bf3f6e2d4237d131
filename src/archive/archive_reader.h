// Reading a tar stream entry by entry from an asynchronous byte source: the
// header checks, the GNU long-name and long-link records, pax extended
// headers, the ustar prefix and GNU sparse maps. The reader owns the
// position in the stream; an entry's content is read through the reader
// while that entry is current, and whatever the caller leaves unread is
// skipped by the next `next_entry`. What happens to an entry is left to the
// caller (the extractor).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar_layout.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace karvelo::archive {

// Limits on what the reader holds in memory for one entry.
inline constexpr std::uint64_t kMaxLongName = 64 * 1024;
inline constexpr std::uint64_t kMaxPaxData = 1024 * 1024;
inline constexpr std::uint64_t kMaxSparseMap = 1024 * 1024;
// The reader's scratch buffer for skipping and record data.
inline constexpr std::size_t kSkipBufferSize = 32768;

using HeaderBlock = std::array<std::uint8_t, kBlockSize>;

// One piece of an entry's content: a data run read from the stream, or a
// hole of zero bytes that has no data in the stream.
struct Segment {
  enum class Kind { kData, kHole };
  Kind kind;
  std::uint64_t length;
  bool operator==(const Segment&) const = default;
};

// One pax record: key and value as raw bytes.
struct PaxRecord {
  std::string key;
  std::string value;
};

// Reads a numeric header field: octal text up to the first NUL, white space
// trimmed, or the base-256 form (high bit of the first byte set). Fails with
// "numeric field did not have utf-8 text: ...", "numeric field was not a
// number: ...", or, for base-256, when the value is negative or does not
// fit 64 bits.
Result<std::uint64_t> read_number(std::span<const std::uint8_t> field);

// Like `read_number`, but a negative base-256 value is accepted and a
// 64-bit value is taken as two's complement (times before the epoch).
Result<std::int64_t> read_signed_number(std::span<const std::uint8_t> field);

// Splits pax data into records; fails with "malformed pax extension" at the
// first record that is not "<length> <key>=<value>\n".
Result<std::vector<PaxRecord>> parse_pax(std::string_view data);

// The error for a stream that ends before the archive does: "the archive
// ended inside W", W being what was cut (a header, an entry's data).
Error ended_inside(std::string_view what);

class Entry {
 public:
  // The raw 512-byte header block.
  const HeaderBlock& header() const { return header_; }
  // The path as raw bytes: long name, else pax "path", else header name.
  const std::string& path() const { return path_; }
  // The link name, if any (long link name, else the header's field when
  // not empty).
  const std::optional<std::string>& link_name() const { return link_name_; }
  // Size of the content; for a sparse entry, its full length with holes.
  std::uint64_t size() const { return size_; }
  // The type letter as stored (NUL included).
  char type() const { return static_cast<char>(header_[kTypeflag.offset]); }
  // The mode and modification time fields, parsed on demand.
  Result<std::uint64_t> mode() const;
  Result<std::int64_t> mtime() const;
  // The content as data runs and holes.
  const std::vector<Segment>& segments() const { return segments_; }
  // The pax data collected for this entry, if any, and its records.
  const std::optional<std::string>& pax_data() const { return pax_; }
  Result<std::vector<PaxRecord>> pax_records() const;
  // The name stored in the header block itself (ustar prefix joined),
  // ignoring long names and pax records.
  std::string header_name() const;
  // Whether the header carries the POSIX ustar or the GNU magic.
  bool is_ustar() const;
  bool is_gnu() const;

 private:
  friend class ArchiveReader;
  HeaderBlock header_{};
  std::string path_;
  std::optional<std::string> link_name_;
  std::uint64_t size_ = 0;
  std::vector<Segment> segments_;
  std::optional<std::string> pax_;
};

class ArchiveReader {
 public:
  // Reads from `source`, which must outlive the reader, from position 0.
  explicit ArchiveReader(ByteSource& source);

  // The next entry, or nothing at the end of the archive (first zero block,
  // or the stream ending cleanly at a header boundary), or an error. Skips
  // what is left of the current entry's content first.
  asio::awaitable<Result<std::optional<Entry>>> next_entry();

  // Reads up to `buffer.size()` bytes of the current entry's data runs
  // (the runs follow one another in the stream); 0 once they are used up
  // or when the stream ends early, which callers tell with `ended_inside`.
  asio::awaitable<Result<std::size_t>> read_content(
      std::span<std::uint8_t> buffer);

 private:
  struct Pending {
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    std::optional<std::string> pax;
  };

  asio::awaitable<Result<void>> skip_to_next_header();
  asio::awaitable<Result<std::optional<HeaderBlock>>> read_header();
  asio::awaitable<Result<std::string>> read_record_data(std::uint64_t size);
  asio::awaitable<Result<bool>> consume_record(const HeaderBlock& header,
                                               std::uint64_t size);
  asio::awaitable<Result<void>> read_sparse_map(Entry& entry,
                                                std::uint64_t size);
  asio::awaitable<Result<std::size_t>> read_source(
      std::span<std::uint8_t> buffer);
  Result<void> start_data(std::uint64_t size);

  ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::uint64_t pos_ = 0;
  std::uint64_t next_header_ = 0;
  std::uint64_t data_end_ = 0;
  bool ended_ = false;
  Pending pending_;
};

}  // namespace karvelo::archive
