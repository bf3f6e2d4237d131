// The asynchronous byte source and sink that connect the archive code to
// whatever carries its bytes: the session's extension stream in the program,
// in-memory fakes in tests. Owners of a stream decide its buffering; these
// interfaces only move bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "base/error.h"

namespace karvelo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `buffer.size()` bytes into the start of `buffer`. A count of
  // 0 for a non-empty buffer means the stream has ended; failures are errors.
  virtual asio::awaitable<Result<std::size_t>> read(
      std::span<std::uint8_t> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes a prefix of `buffer` and returns how many bytes it took (callers
  // loop until all are taken; a count of 0 for a non-empty buffer is a
  // failure of the caller's choosing).
  virtual asio::awaitable<Result<std::size_t>> write(
      std::span<const std::uint8_t> buffer) = 0;
};

// Reads until `buffer` is full or the source ends; returns the count read.
asio::awaitable<Result<std::size_t>> read_full(ByteSource& source,
                                               std::span<std::uint8_t> buffer);

// Writes all of `buffer`, looping over partial writes; a write that takes
// nothing fails with "the stream took none of the bytes written".
asio::awaitable<Result<void>> write_all(ByteSink& sink,
                                        std::span<const std::uint8_t> buffer);

}  // namespace karvelo
