// Entries, long-name records, padding and the end marker written into a sink.
#include "archive/archive_writer.h"

#include <array>
#include <string>
#include <utility>

namespace karvelo::archive {
namespace {

constexpr std::array<std::uint8_t, kEndMarkerSize> kZeros{};

// A source that ends at once.
class EmptySource final : public ByteSource {
 public:
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
};

bool is_too_long(const Error& e) {
  return e.message().starts_with("provided value is too long");
}

// The name for the entry's own header when its path goes into a long-name
// record: the first bytes of the path that fill the name field. When the cut
// leaves a last component that is not a valid name on its own (for instance
// "..", cut from "..name"), the cut moves back to the last "/".
Result<void> set_truncated_path(TarHeader& header, std::string_view path) {
  std::string_view head = path.substr(0, kName.length);
  auto r = header.set_path(head);
  if (r.ok()) return r;
  std::size_t slash = head.rfind('/');
  if (slash == std::string_view::npos) return r;
  return header.set_path(head.substr(0, slash + 1));
}

}  // namespace

ArchiveWriter::ArchiveWriter(ByteSink& sink)
    : sink_(&sink), buffer_(kCopyBufferSize) {}

ArchiveWriter::ArchiveWriter(std::unique_ptr<ByteSink> sink)
    : sink_(sink.get()),
      owned_sink_(std::move(sink)),
      buffer_(kCopyBufferSize) {}

Result<void> ArchiveWriter::check_open() const {
  if (sink_ == nullptr) return Error::other("archive writer already released");
  return ok();
}

asio::awaitable<Result<void>> ArchiveWriter::write_block(
    const TarHeader& header) {
  if (auto r = check_open(); !r) co_return r;
  co_return co_await write_all(*sink_, header.as_bytes());
}

asio::awaitable<Result<std::uint64_t>> ArchiveWriter::copy_data(
    ByteSource& data) {
  std::uint64_t count = 0;
  for (;;) {
    auto n = co_await read_full(data, buffer_);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    auto w = co_await write_all(*sink_, std::span(buffer_).first(*n));
    if (!w) co_return std::move(w).error();
    count += *n;
    if (*n < buffer_.size()) break;
  }
  co_return count;
}

asio::awaitable<Result<void>> ArchiveWriter::write_padding(
    std::uint64_t count) {
  std::size_t rest = count % kBlockSize;
  if (rest == 0) co_return ok();
  co_return co_await write_all(*sink_,
                               std::span(kZeros).first(kBlockSize - rest));
}

asio::awaitable<Result<void>> ArchiveWriter::append(const TarHeader& header,
                                                    ByteSource& data) {
  if (auto r = co_await write_block(header); !r) co_return r;
  auto count = co_await copy_data(data);
  if (!count) co_return std::move(count).error();
  co_return co_await write_padding(*count);
}

asio::awaitable<Result<void>> ArchiveWriter::append(const TarHeader& header) {
  EmptySource none;
  co_return co_await append(header, none);
}

asio::awaitable<Result<void>> ArchiveWriter::write_long_name(
    std::string_view path) {
  // Header, the path, its NUL as a write of its own, then padding.
  if (auto r = co_await write_block(TarHeader::long_name_record(path.size()));
      !r) {
    co_return r;
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(path.data()),
                         path.size());
  if (auto r = co_await write_all(*sink_, bytes); !r) co_return r;
  if (auto r = co_await write_all(*sink_, std::span(kZeros).first(1)); !r) {
    co_return r;
  }
  co_return co_await write_padding(path.size() + 1);
}

Result<ArchiveWriter::NamedHeader> ArchiveWriter::name_entry(
    const TarHeader& header, std::string_view path) {
  NamedHeader entry{header, std::string()};
  auto named = entry.header.set_path(path);
  if (!named && is_too_long(named.error()) && path.size() >= kName.length) {
    named = set_truncated_path(entry.header, path);
    entry.long_path = std::string(path);
  }
  if (!named) return std::move(named).error();
  entry.header.set_cksum();
  return entry;
}

asio::awaitable<Result<void>> ArchiveWriter::append_named(
    const NamedHeader& entry, ByteSource& data) {
  if (auto r = check_open(); !r) co_return r;
  if (!entry.long_path.empty()) {
    if (auto r = co_await write_long_name(entry.long_path); !r) co_return r;
  }
  co_return co_await append(entry.header, data);
}

asio::awaitable<Result<void>> ArchiveWriter::append_named(
    const NamedHeader& entry) {
  EmptySource none;
  co_return co_await append_named(entry, none);
}

asio::awaitable<Result<void>> ArchiveWriter::append_data(TarHeader& header,
                                                         std::string_view path,
                                                         ByteSource& data) {
  if (auto r = check_open(); !r) co_return r;
  auto entry = name_entry(header, path);
  if (!entry) co_return std::move(entry).error();
  header = entry->header;
  co_return co_await append_named(*entry, data);
}

asio::awaitable<Result<void>> ArchiveWriter::append_data(
    TarHeader& header, std::string_view path) {
  EmptySource none;
  co_return co_await append_data(header, path, none);
}

asio::awaitable<Result<void>> ArchiveWriter::finish_archive() {
  if (finished_) co_return ok();
  if (auto r = check_open(); !r) co_return r;
  // Set before the write, so that a failed marker is never tried again.
  finished_ = true;
  co_return co_await write_all(*sink_, kZeros);
}

asio::awaitable<void> ArchiveWriter::release() {
  if (sink_ == nullptr) co_return;
  if (!finished_) (void)co_await finish_archive();
  sink_ = nullptr;
  owned_sink_.reset();
}

}  // namespace karvelo::archive
