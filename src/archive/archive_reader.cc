// The tar reader: header checks, number fields, GNU and pax records, sparse
// maps and the bookkeeping of the stream position.
#include "archive/archive_reader.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/display.h"

// GCC 12 reports Asio's coroutine frame allocator (aligned_alloc paired with
// its own matching free) as mismatched once it inlines both; a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace karvelo::archive {
namespace {

// The result is a view into `h`, so it is valid only while that block lives; later code reads raw
// header fields through it instead of copying them.
std::span<const std::uint8_t> field_of(const HeaderBlock& h, Field f) {
  return std::span<const std::uint8_t>(h).subspan(f.offset, f.length);
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes of `bytes` up to its first NUL.
std::string_view until_nul(std::string_view bytes) {
  // `find` gives npos when there is no NUL, and `substr` then keeps the whole text, so a field
  // filled to its last byte needs no terminator.
  return bytes.substr(0, bytes.find('\0'));
}

std::string_view field_text(const HeaderBlock& h, Field f) {
  return until_nul(text_of(field_of(h, f)));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Octal text is cut at its first NUL, checked as UTF-8 and then trimmed. Error messages show the
// cut but untrimmed text. For " 755 " followed by NULs, the digits are "755" and the result is
// 0755, that is 493.
Result<std::uint64_t> read_octal(std::span<const std::uint8_t> field) {
  const std::string_view text = until_nul(text_of(field));
  if (!is_utf8(text)) {
    return Error::other("numeric field did not have utf-8 text: " +
                        display_path(text));
  }
  std::string_view digits = text;
  while (!digits.empty() && is_space(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && is_space(digits.back())) digits.remove_suffix(1);
  auto not_a_number = [&] {
    return Error::other("numeric field was not a number: " +
                        display_path(text));
  };
  // A blank or all-NUL field is an error, not zero. `next_entry` therefore has to recognise a zero
  // block before it checks the checksum.
  if (digits.empty()) return not_a_number();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return not_a_number();
    // A further digit shifts the value left by three bits, so anything above 2^61 - 1 would lose
    // its top bits. With 22 sevens, 21 digits give 2^63 - 1 and the last one is refused here.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) {
      return not_a_number();
    }
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A base-256 field as GNU tar writes it: the high bit of the first byte
// marks the form, the next bit is the sign, and the whole field is a
// big-endian two's-complement number.
struct Base256 {
  bool negative;
  bool fits;  // the value fits in the low 64 bits
  std::uint64_t low;
};

// The field must not be empty, since its first byte is read at once; both callers test that. In a
// 12-byte field the first four bytes may hold nothing but sign extension, and the last eight are
// shifted into `low`. For 0x80, nine zero bytes, 0x02, 0x58 that gives 2 * 256 + 88 = 600.
Base256 read_base256(std::span<const std::uint8_t> field) {
  const bool negative = (field[0] & 0x40) != 0;
  const std::uint8_t extension = negative ? 0xFF : 0x00;
  auto byte_at = [&](std::size_t i) -> std::uint8_t {
    if (i > 0) return field[i];
    // The top bit is the marker of the form and not part of the number, so it is replaced by a
    // copy of the sign before the byte is used.
    return negative ? (field[0] | 0x80) : (field[0] & 0x7F);
  };
  // A negative number starts from all ones, so that a field shorter than eight bytes still comes
  // out sign-extended to 64 bits.
  Base256 out{negative, true, negative ? ~std::uint64_t{0} : 0};
  const std::size_t n = field.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The size is tested first because `n - 8` is unsigned and would wrap round for a shorter
    // field.
    if (n > 8 && i < n - 8) {
      if (byte_at(i) != extension) out.fits = false;
      continue;
    }
    out.low = (out.low << 8) | byte_at(i);
  }
  return out;
}

Error too_wide() {
  return Error::other(
      "numeric field holds a base-256 number wider than 64 bits");
}

// A field error with the name of the header it came from.
Error with_suffix(const Error& e, std::string_view suffix) {
  return Error(e.kind(), e.message() + std::string(suffix));
}

// Both fields are compared whole, with no cut at a NUL, so padding bytes in the magic and version
// count as well.
bool has_magic(const HeaderBlock& h, std::string_view magic,
               std::string_view version) {
  return text_of(field_of(h, kMagic)) == magic &&
         text_of(field_of(h, kVersion)) == version;
}

// `name` serves only the error text. Bytes are summed as unsigned values, and the total must equal
// the stored number exactly.
Result<void> verify_checksum(const HeaderBlock& h, std::string_view name) {
  auto stored = read_number(field_of(h, kChecksum));
  if (!stored) {
    return with_suffix(stored.error(),
                       " when getting cksum for " + display_path(name));
  }
  // The checksum field counts as spaces: the whole block is summed in one
  // plain loop, and the field's own bytes are then taken out again.
  std::uint64_t sum = 8 * ' ';
  for (std::size_t i = 0; i < kBlockSize; ++i) sum += h[i];
  for (std::size_t i = 0; i < kChecksum.length; ++i) {
    // These bytes were added by the loop above, so the subtraction cannot take the sum below the
    // 256 that stands for eight spaces.
    sum -= h[kChecksum.offset + i];
  }
  if (sum != *stored) return Error::other("archive header checksum mismatch");
  return ok();
}

// One pax record at `pos`: the record, or nothing when it is malformed.
// `pos` moves past the record; past a malformed one it moves to the next
// line, so that a lookup can pass over it (npos when there is none).
std::optional<PaxRecord> next_pax_record(std::string_view data,
                                         std::size_t& pos) {
  const std::size_t start = pos;
  // The length's digits and its space come before the record's first line
  // feed, so the space is looked for only there: a search to the end of
  // the data for every line would make data of many short lines cost the
  // square of its size.
  const std::size_t line_end = data.find('\n', start);
  auto malformed = [&]() -> std::optional<PaxRecord> {
    pos = line_end == std::string_view::npos ? line_end : line_end + 1;
    return std::nullopt;
  };
  const std::size_t space = data.substr(0, line_end).find(' ', start);
  if (space == std::string_view::npos || space == start) return malformed();
  std::uint64_t length = 0;
  for (std::size_t i = start; i < space; ++i) {
    const char c = data[i];
    // The bound on `length` stops a long run of digits before the multiplication could wrap; a
    // record longer than the data is malformed anyway.
    if (c < '0' || c > '9' || length > data.size()) return malformed();
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::size_t prefix = space - start + 1;  // digits and the space
  // The length counts the whole record, its own digits included. In "6 a=b\n" the prefix is 2,
  // which leaves the body "a=b\n". A length no larger than the prefix would leave an empty body,
  // and `body.back()` below needs at least one byte.
  if (length <= prefix || length > data.size() - start) return malformed();
  const std::string_view body =
      data.substr(space + 1, static_cast<std::size_t>(length) - prefix);
  const std::size_t equals = body.find('=');
  if (body.back() != '\n' || equals == std::string_view::npos) {
    return malformed();
  }
  pos = start + static_cast<std::size_t>(length);
  // The split is at the first '=', so a value may hold more of them. The body ends in a line feed,
  // which puts '=' at least one byte before the end and keeps `body.size() - equals - 2` from
  // going below zero.
  return PaxRecord{
      std::string(body.substr(0, equals)),
      std::string(body.substr(equals + 1, body.size() - equals - 2))};
}

// The value of the first well-formed "path" record, cut at its first NUL.
std::optional<std::string> pax_path(std::string_view data) {
  std::size_t pos = 0;
  // A malformed record is passed over here, while `parse_pax` fails on it. After a malformed last
  // line `pos` is npos, which also ends the loop.
  while (pos < data.size()) {
    auto record = next_pax_record(data, pos);
    if (record && record->key == "path") {
      return std::string(until_nul(record->value));
    }
  }
  return std::nullopt;
}

Result<std::uint64_t> sparse_number(std::span<const std::uint8_t> field,
                                    std::string_view suffix) {
  auto value = read_number(field);
  if (!value) return with_suffix(value.error(), suffix);
  return value;
}

// Walks the sparse map records one at a time and builds the segments.
class SparseMapBuilder {
 public:
  // `size` is the number of data bytes stored in the stream, not the length of the file with its
  // holes. `remaining_` counts down the stored bytes that no record has claimed yet, and `end_` is
  // the file offset where the last record stopped.
  explicit SparseMapBuilder(std::uint64_t size)
      : size_(size), remaining_(size) {}

  Result<void> add(std::span<const std::uint8_t> record) {
    auto offset_field = record.subspan(0, 12);
    auto length_field = record.subspan(12, 12);
    // A record whose offset or length starts with a NUL is an unused slot. It is passed over
    // without ending the map, so later slots are still looked at.
    if (offset_field[0] == 0 || length_field[0] == 0) return ok();
    auto offset =
        sparse_number(offset_field, " when getting offset from sparse header");
    if (!offset) return std::move(offset).error();
    auto length =
        sparse_number(length_field, " when getting length from sparse header");
    if (!length) return std::move(length).error();
    // The data claimed so far must fill whole blocks before another record may follow. The test
    // comes before this record's length is counted, so the last run may have any length.
    if ((size_ - remaining_) % kBlockSize != 0) {
      return Error::other(
          "previous block in sparse file was not aligned to 512-byte "
          "boundary");
    }
    if (*offset < end_) {
      return Error::other("out of order or overlapping sparse blocks");
    }
    // A gap between the end of the last record and this offset is a hole: after a run of 512 bytes
    // at 0, a record at 1000 adds a hole of 488. An offset equal to `end_` adds none.
    if (*offset > end_) {
      segments_.push_back({Segment::Kind::kHole, *offset - end_});
    }
    // This must come before `*offset + *length` is computed, since the sum could wrap and give a
    // small `end_`.
    if (*length > std::numeric_limits<std::uint64_t>::max() - *offset) {
      return Error::other("more bytes listed in sparse file than u64 can hold");
    }
    end_ = *offset + *length;
    if (*length > remaining_) {
      return Error::other(
          "sparse file consumed more data than the header listed");
    }
    remaining_ -= *length;
    // A record of length zero adds no data run but has already moved `end_`. That is how a map
    // describes a hole at the end of the file.
    if (*length > 0) segments_.push_back({Segment::Kind::kData, *length});
    return ok();
  }

  // Call this after the last `add`. The map must end exactly at the real size in the header, and
  // its runs must use up every stored byte; otherwise the segments would not match the data that
  // follows.
  Result<void> finish(const HeaderBlock& h, std::string_view name) {
    auto real_size = read_number(field_of(h, kRealSize));
    if (!real_size) {
      return with_suffix(real_size.error(),
                         " when getting real_size for " + display_path(name));
    }
    if (end_ != *real_size) {
      return Error::other("mismatch in sparse file chunks and size in header");
    }
    if (remaining_ != 0) {
      return Error::other(
          "mismatch in sparse file chunks and entry size in header");
    }
    return ok();
  }

  std::uint64_t end() const { return end_; }
  // The segments are moved out, so this is the last step, after `finish` has accepted the map.
  std::vector<Segment> take_segments() { return std::move(segments_); }

 private:
  std::uint64_t size_;
  std::uint64_t remaining_;
  std::uint64_t end_ = 0;
  std::vector<Segment> segments_;
};

constexpr std::size_t kSparseRecordSize = 24;
constexpr std::size_t kHeaderSparseRecords = 4;

}  // namespace

Error ended_inside(std::string_view what) {
  return Error(ErrorKind::kUnexpectedEof,
               "the archive ended inside " + std::string(what));
}

Result<std::uint64_t> read_number(std::span<const std::uint8_t> field) {
  // An empty field goes to `read_octal`, which reports it as not a number, so `field[0]` is never
  // read from an empty span.
  if (field.empty() || (field[0] & 0x80) == 0) return read_octal(field);
  const Base256 b = read_base256(field);
  if (b.negative) {
    return Error::other("numeric field holds a negative base-256 number");
  }
  if (!b.fits) return too_wide();
  return b.low;
}

Result<std::int64_t> read_signed_number(std::span<const std::uint8_t> field) {
  if (field.empty() || (field[0] & 0x80) == 0) {
    auto value = read_octal(field);
    if (!value) return std::move(value).error();
    return static_cast<std::int64_t>(*value);
  }
  const Base256 b = read_base256(field);
  // A negative value whose low 64 bits have a clear top bit lies below the smallest signed 64-bit
  // number; the cast would turn it into a positive one.
  if (!b.fits || (b.negative && (b.low >> 63) == 0)) return too_wide();
  return static_cast<std::int64_t>(b.low);
}

Result<std::vector<PaxRecord>> parse_pax(std::string_view data) {
  std::vector<PaxRecord> records;
  std::size_t pos = 0;
  // One malformed record fails the whole call, and the records before it are not returned.
  while (pos < data.size()) {
    auto record = next_pax_record(data, pos);
    if (!record) return Error::other("malformed pax extension");
    records.push_back(std::move(*record));
  }
  return records;
}

Result<std::uint64_t> Entry::mode() const {
  return read_number(field_of(header_, kMode));
}

Result<std::int64_t> Entry::mtime() const {
  return read_signed_number(field_of(header_, kMtime));
}

Result<std::vector<PaxRecord>> Entry::pax_records() const {
  if (!pax_) return std::vector<PaxRecord>{};
  return parse_pax(*pax_);
}

bool Entry::is_ustar() const {
  return has_magic(header_, kUstarMagic, kUstarVersion);
}

bool Entry::is_gnu() const {
  return has_magic(header_, kGnuMagic, kGnuVersion);
}

std::string Entry::header_name() const {
  const std::string_view name = field_text(header_, kName);
  // The prefix belongs to the ustar layout; GNU headers use those bytes for other fields, so
  // joining them there would corrupt the name.
  if (is_ustar()) {
    const std::string_view prefix = field_text(header_, kPrefix);
    if (!prefix.empty()) {
      return std::string(prefix) + "/" + std::string(name);
    }
  }
  return std::string(name);
}

ArchiveReader::ArchiveReader(ByteSource& source)
    : source_(source),
      scratch_(std::make_unique<std::uint8_t[]>(kSkipBufferSize)) {}

asio::awaitable<Result<std::size_t>> ArchiveReader::read_source(
    std::span<std::uint8_t> buffer) {
  auto n = co_await source_.read(buffer);
  // `pos_` moves by what the source delivered, which may be less than was asked for. Skipping,
  // `start_data` and `read_content` all depend on this count being exact.
  if (n) pos_ += *n;
  co_return n;
}

asio::awaitable<Result<void>> ArchiveReader::skip_to_next_header() {
  // This passes over unread content and block padding alike. On the first call both positions are
  // 0 and nothing is read. A stream that stops within the padding is reported as cut short too.
  while (pos_ < next_header_) {
    const auto piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(kSkipBufferSize, next_header_ - pos_));
    auto n = co_await read_source({scratch_.get(), piece});
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return ended_inside("an entry's data");
  }
  co_return ok();
}

asio::awaitable<Result<std::optional<HeaderBlock>>>
ArchiveReader::read_header() {
  HeaderBlock block{};
  std::size_t got = 0;
  while (got < block.size()) {
    auto n = co_await read_source(std::span(block).subspan(got));
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    got += *n;
  }
  // No byte at all at a header boundary is a clean end and gives an empty optional; a block that
  // stops partway is an error.
  if (got == 0) co_return std::optional<HeaderBlock>();
  if (got < block.size()) {
    co_return ended_inside("a header");
  }
  co_return std::optional<HeaderBlock>(block);
}

// Must run right after the header is read, while `pos_` is the first data byte. The data end is
// exact and the next header is rounded up to a whole block: 513 bytes put it 1024 further on, 0
// bytes leave it at `pos_`.
Result<void> ArchiveReader::start_data(std::uint64_t size) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Room for one more block is kept back, so that neither the data end nor the rounding up to the
  // next header can wrap.
  if (size > max - kBlockSize - pos_) {
    return Error::other("archive entry size does not fit 64 bits");
  }
  data_end_ = pos_ + size;
  next_header_ = pos_ + (size + kBlockSize - 1) / kBlockSize * kBlockSize;
  return ok();
}

asio::awaitable<Result<std::string>> ArchiveReader::read_record_data(
    std::uint64_t size) {
  // Grows with what actually arrives, never with what was announced.
  std::string data;
  while (data.size() < size) {
    const auto piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(kSkipBufferSize, size - data.size()));
    auto n = co_await read_source({scratch_.get(), piece});
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;  // the skip to the next header reports the end
    data.append(reinterpret_cast<const char*>(scratch_.get()), *n);
  }
  co_return data;
}

// True means the header was a record for the entry that follows: its data now waits in `pending_`
// and the caller goes on to the next header. False means the header is an entry itself and none of
// its data has been read.
asio::awaitable<Result<bool>> ArchiveReader::consume_record(
    const HeaderBlock& header, std::uint64_t size) {
  const char type = static_cast<char>(header[kTypeflag.offset]);
  std::optional<std::string>* slot = nullptr;
  std::uint64_t limit = 0;
  const char* what = "";
  if (type == 'L' || type == 'K') {
    slot = type == 'L' ? &pending_.long_name : &pending_.long_link;
    limit = kMaxLongName;
    what = type == 'L' ? "long name" : "long link name";
    // The optional tells whether a record was seen, not its text, so an empty first record also
    // makes a second one an error.
    if (slot->has_value()) {
      co_return Error::other(
          "two long name entries describing the same member");
    }
  } else if (type == 'x') {
    slot = &pending_.pax;
    limit = kMaxPaxData;
    what = "pax extension";
    if (slot->has_value()) {
      co_return Error::other(
          "two pax extensions entries describing the same member");
    }
  } else {
    co_return false;
  }
  // The announced size is checked before any data is read.
  if (size > limit) {
    co_return Error::other(
        std::string(what) + " record of " + std::to_string(size) +
        " bytes exceeds the limit of " + std::to_string(limit) + " bytes");
  }
  auto data = co_await read_record_data(size);
  if (!data) co_return std::move(data).error();
  // Names are cut at their first NUL, as the header's own fields are, so
  // that the name checked is the name opened.
  if (type != 'x') data->resize(until_nul(*data).size());
  *slot = std::move(*data);
  co_return true;
}

// `size` is the header's size field, the stored data without holes. `start_data` must have run
// first, because each extension block lies between the header and the data and pushes both
// recorded positions on by 512 bytes.
asio::awaitable<Result<void>> ArchiveReader::read_sparse_map(
    Entry& entry, std::uint64_t size) {
  const HeaderBlock& header = entry.header_;
  const std::string name = entry.header_name();
  if (!entry.is_gnu()) {
    co_return Error::other("sparse entry type listed but not GNU header");
  }
  SparseMapBuilder map(size);
  auto records = field_of(header, kSparse);
  for (std::size_t i = 0; i < kHeaderSparseRecords; ++i) {
    auto added =
        map.add(records.subspan(i * kSparseRecordSize, kSparseRecordSize));
    if (!added) co_return added;
  }
  bool extended = header[kIsExtended.offset] == 1;
  std::uint64_t map_bytes = 0;
  while (extended) {
    map_bytes += kBlockSize;
    // The limit is tested before the block is read. With 512-byte blocks, 2048 extensions are
    // accepted and the next one is refused.
    if (map_bytes > kMaxSparseMap) {
      co_return Error::other("sparse map exceeds the limit of " +
                             std::to_string(kMaxSparseMap) + " bytes");
    }
    HeaderBlock block{};
    auto got = co_await read_full(source_, block);
    if (!got) co_return std::move(got).error();
    // `read_full` takes from the source directly and not through `read_source`, so the position
    // has to be moved here.
    pos_ += *got;
    if (*got < block.size()) co_return ended_inside("a sparse map");
    data_end_ += kBlockSize;
    next_header_ += kBlockSize;
    for (std::size_t i = 0; i < kSparseRecordsPerExtension; ++i) {
      auto added = map.add(std::span<const std::uint8_t>(block).subspan(
          i * kSparseRecordSize, kSparseRecordSize));
      if (!added) co_return added;
    }
    extended = block[kExtensionIsExtendedOffset] == 1;
  }
  auto finished = map.finish(header, name);
  if (!finished) co_return finished;
  // From here the entry's size is the expanded length, while `data_end_` still marks the end of
  // the stored bytes.
  entry.size_ = map.end();
  entry.segments_ = map.take_segments();
  co_return ok();
}

// Goes round once per header. Long-name, long-link and pax records are collected and the loop
// continues; any other header becomes the entry that takes them. After the end has been seen,
// later calls return nothing without touching the source.
asio::awaitable<Result<std::optional<Entry>>> ArchiveReader::next_entry() {
  using Out = std::optional<Entry>;
  while (!ended_) {
    auto skipped = co_await skip_to_next_header();
    if (!skipped) co_return std::move(skipped).error();
    auto block = co_await read_header();
    if (!block) co_return std::move(block).error();
    if (!*block || std::all_of((*block)->begin(), (*block)->end(),
                               [](std::uint8_t b) { return b == 0; })) {
      ended_ = true;
      break;
    }
    Entry entry;
    entry.header_ = **block;
    const std::string name = entry.header_name();
    auto checked = verify_checksum(entry.header_, name);
    if (!checked) co_return std::move(checked).error();
    auto size = read_number(field_of(entry.header_, kSize));
    if (!size) {
      co_return with_suffix(size.error(),
                            " when getting size for " + display_path(name));
    }
    auto started = start_data(*size);
    if (!started) co_return std::move(started).error();
    // Only headers with a known magic can be such records. Without one, a header of type 'L' is
    // returned as an ordinary entry.
    if (entry.is_gnu() || entry.is_ustar()) {
      auto consumed = co_await consume_record(entry.header_, *size);
      if (!consumed) co_return std::move(consumed).error();
      if (*consumed) continue;
    }
    if (entry.type() == 'S') {
      auto mapped = co_await read_sparse_map(entry, *size);
      if (!mapped) co_return std::move(mapped).error();
    } else {
      entry.size_ = *size;
      entry.segments_ = {{Segment::Kind::kData, *size}};
    }
    // Taking and clearing the collected records in one step keeps them from being applied to the
    // entry after this one.
    Pending pending = std::exchange(pending_, Pending{});
    if (pending.long_name) {
      entry.path_ = std::move(*pending.long_name);
    } else if (auto from_pax =
                   pending.pax ? pax_path(*pending.pax) : std::nullopt) {
      entry.path_ = std::move(*from_pax);
    } else {
      entry.path_ = name;
    }
    // An empty long link name still counts as a link name, while an empty header field means that
    // there is none.
    if (pending.long_link) {
      entry.link_name_ = std::move(pending.long_link);
    } else if (auto link = field_text(entry.header_, kLinkname);
               !link.empty()) {
      entry.link_name_ = std::string(link);
    }
    entry.pax_ = std::move(pending.pax);
    co_return Out(std::move(entry));
  }
  co_return Out();
}

asio::awaitable<Result<std::size_t>> ArchiveReader::read_content(
    std::span<std::uint8_t> buffer) {
  // The bound is the end of the stored data, so padding is never handed out. The early return also
  // keeps the subtraction below from wrapping.
  if (pos_ >= data_end_) co_return std::size_t{0};
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>(buffer.size(), data_end_ - pos_));
  co_return co_await read_source(buffer.first(n));
}

}  // namespace karvelo::archive
