// The writing end of an archive stream: entries (header block, data, zero
// padding to the next 512-byte boundary), the long-name record for paths that
// do not fit a header, and the end-of-archive marker, all written into a
// `ByteSink` with a fixed pattern of writes (one per header block, one per
// filled 8192-byte data buffer, one per padding, one for the marker), so that
// each write can travel as one message. Walking a folder is left to the
// sending side; reading archives to the archive reader.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar_header.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace karvelo::archive {

// Size of the buffer that entry data are copied through.
inline constexpr std::size_t kCopyBufferSize = 8192;
// Size of the end-of-archive marker: two zero blocks.
inline constexpr std::size_t kEndMarkerSize = 2 * kBlockSize;

class ArchiveWriter {
 public:
  // A writer over a sink that the caller keeps alive until `release`.
  explicit ArchiveWriter(ByteSink& sink);
  // A writer that owns its sink and drops it on `release`.
  explicit ArchiveWriter(std::unique_ptr<ByteSink> sink);
  // Writes nothing: owners `co_await release()` first.
  ~ArchiveWriter() = default;

  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Writes `header` as it is (name and checksum already set), then every byte
  // `data` yields until it ends, then padding. An error of the source or of
  // the sink comes back unchanged: each already says what failed.
  asio::awaitable<Result<void>> append(const TarHeader& header,
                                       ByteSource& data);
  // The same for an entry without data.
  asio::awaitable<Result<void>> append(const TarHeader& header);

  // A header named after its entry's path, checksum set, and the path
  // itself when it is too long for the name field and goes first in a
  // long-name record (empty when it fits).
  struct NamedHeader {
    TarHeader header;
    std::string long_path;
  };

  // Names `header` after `path` (the first bytes of a path too long for the
  // name field) and sets its checksum. Writes nothing, so that a caller can
  // tell a path that cannot name an entry, which fails here, from a failed
  // write.
  static Result<NamedHeader> name_entry(const TarHeader& header,
                                        std::string_view path);

  // Appends an entry named by `name_entry`: its long-name record, if it needs
  // one, then as `append`.
  asio::awaitable<Result<void>> append_named(const NamedHeader& entry,
                                             ByteSource& data);
  // The same for an entry without data (a directory, a special file).
  asio::awaitable<Result<void>> append_named(const NamedHeader& entry);

  // `name_entry`, then `append_named`: a name error fails before anything is
  // written.
  asio::awaitable<Result<void>> append_data(TarHeader& header,
                                            std::string_view path,
                                            ByteSource& data);
  // The same for an entry without data (a directory, a special file).
  asio::awaitable<Result<void>> append_data(TarHeader& header,
                                            std::string_view path);

  // Writes the end-of-archive marker (1024 zero bytes in one write), at most
  // once in the writer's life: later calls, even after a failed write, do
  // nothing and succeed.
  asio::awaitable<Result<void>> finish_archive();

  // Ends the writer: finishes the archive if that was not done (ignoring
  // the outcome) and drops an owned sink. Later appends fail.
  asio::awaitable<void> release();
  // Ends the writer without the end marker, for an archive that must not
  // look complete to its reader (the sender failed part-way). Later
  // appends fail.
  void abandon() {
    finished_ = true;
    sink_ = nullptr;
    owned_sink_.reset();
  }

  bool finished() const { return finished_; }
  bool released() const { return sink_ == nullptr; }

 private:
  asio::awaitable<Result<void>> write_block(const TarHeader& header);
  asio::awaitable<Result<void>> write_long_name(std::string_view path);
  asio::awaitable<Result<std::uint64_t>> copy_data(ByteSource& data);
  asio::awaitable<Result<void>> write_padding(std::uint64_t count);
  Result<void> check_open() const;

  ByteSink* sink_;
  std::unique_ptr<ByteSink> owned_sink_;
  std::vector<std::uint8_t> buffer_;
  bool finished_ = false;
};

}  // namespace karvelo::archive
