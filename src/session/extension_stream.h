// The extension "karvelo" as a plain asynchronous byte stream: every write
// becomes one extension message, every read returns bytes of one received
// payload only. The stream has no end marker of its own (the archive carried
// over it delimits itself); how the session ends is asked for explicitly,
// `finish` by the sending end and `end_session` (or `abort_session`) by the
// receiving end.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "session/verify.h"
#include "wire/extension.h"
#include "wire/limits.h"

namespace karvelo::session {

// The largest write: 16 bytes less than the largest frame body, so that one
// extension message with its headers fits in one frame.
inline constexpr std::size_t kMaxWrite = wire::kMaxFrameSize - 16;

class ExtensionStream final : public ByteSource, public ByteSink {
 public:
  explicit ExtensionStream(wire::ExtensionHandle handle)
      : handle_(std::move(handle)) {}
  ExtensionStream(ExtensionStream&& other) noexcept
      : handle_(std::move(other.handle_)),
        remainder_(std::move(other.remainder_)),
        offset_(other.offset_),
        mac_(std::move(other.mac_)),
        authenticated_(other.authenticated_),
        ended_(std::exchange(other.ended_, true)) {}
  ExtensionStream& operator=(ExtensionStream&&) = delete;
  // A session dropped before one of the endings below resets its
  // connection: nobody reads or writes it any more, and a peer left
  // waiting on it must not wait for ever (its keepalives would keep it).
  ~ExtensionStream();

  // Copies bytes of the current payload (or of the next non-empty one,
  // waiting for it) into `buffer`; never joins two payloads. Fails with
  // "Channel closed" (kind interrupted) once the channel is gone.
  asio::awaitable<Result<std::size_t>> read(
      std::span<std::uint8_t> buffer) override;

  // Sends the first min(size, kMaxWrite) bytes as one extension message,
  // waiting for room in the session's outbound queue, and returns that
  // count. Fails with "Channel error: sending into a closed channel" (kind
  // interrupted) once the engine is gone.
  asio::awaitable<Result<std::size_t>> write(
      std::span<const std::uint8_t> buffer) override;

  // From now on every byte written, and every byte read or drained, is
  // authenticated with `mac`.
  void authenticate(ArchiveMac mac) { mac_.emplace(std::move(mac)); }
  // Receiving end: authenticates, and drops, what has arrived but was not
  // read (what a sender wrote behind the archive's end), without waiting.
  void drain_received();
  // The tag over every byte authenticated, their count (eight bytes, least
  // significant first) and then `trailer`; call once.
  ArchiveTag take_tag(std::span<const std::uint8_t> trailer = {});

  // Sending end: completes once everything written has reached the
  // connection, the write direction is half-closed and the peer has closed;
  // the session has ended then. Fails when the engine is already gone or
  // the connection breaks first.
  asio::awaitable<Result<void>> finish();

  // Sending end, towards a receiver that never closes: completes once
  // everything written has reached the connection and the peer's TCP stack
  // has acknowledged it; the session has ended then.
  asio::awaitable<Result<void>> finish_acknowledged();

  // Receiving end, after a complete archive: discards what still arrives
  // until the sender has closed, or one receive timeout later at the
  // latest, then closes; it never half-closes while the sender may still
  // be writing.
  asio::awaitable<Result<void>> end_session();

  // Receiving end, when it cannot take the archive: ends the session at
  // once with a reset, so that the sender's `finish` fails.
  asio::awaitable<Result<void>> abort_session();

 private:
  wire::ExtensionHandle handle_;
  // The unread tail of the last payload is remainder_[offset_..].
  std::vector<std::uint8_t> remainder_;
  std::size_t offset_ = 0;
  std::optional<ArchiveMac> mac_;
  std::uint64_t authenticated_ = 0;
  // One of the endings was asked for (or this was moved from).
  bool ended_ = false;

  void authenticate_bytes(std::span<const std::uint8_t> bytes);
};

}  // namespace karvelo::session
