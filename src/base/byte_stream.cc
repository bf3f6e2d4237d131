// Loops over partial reads and writes of the byte stream interfaces.
#include "base/byte_stream.h"

namespace karvelo {

// Both loops advance through the caller's buffer by each returned count and stop at the first
// error, dropping the count so far; a count of 0 ends a read normally but fails a write.
asio::awaitable<Result<std::size_t>> read_full(ByteSource& source,
                                               std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await source.read(buffer.subspan(got));
    if (!n) co_return std::move(n).error();
    // A source ending after 300 of 512 bytes yields 300, so callers must compare the count.
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

asio::awaitable<Result<void>> write_all(ByteSink& sink,
                                        std::span<const std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await sink.write(buffer.subspan(done));
    if (!n) co_return std::move(n).error();
    // Without this check, `done` would stand still and the loop might never end.
    if (*n == 0) {
      co_return Error(ErrorKind::kWriteZero,
                      "the stream took none of the bytes written");
    }
    done += *n;
  }
  co_return ok();
}

}  // namespace karvelo
