// The frame layer of a connection: `FrameReader` cuts received bytes into
// frames and `FrameWriter` turns frames into bytes to send. A frame is a
// varint length prefix and a body; an empty body is a keepalive, consumed
// inside the reader. Both are buffer state machines without sockets: the
// engine feeds the reader the bytes it received and writes out what the
// writer holds. Each applies its direction's transport cipher once installed.
// Timers and the socket are the engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "wire/cipher.h"
#include "wire/crypt_pool.h"
#include "wire/limits.h"
#include "wire/message.h"

namespace karvelo::wire {

// How received frame bodies are interpreted: raw bytes (handshake messages)
// or channel messages.
enum class FrameKind { kRaw, kMessage };

class FrameReader {
 public:
  // More bytes must be received before the next frame.
  struct NeedBytes {};
  // A raw frame's body; valid until the reader is used again.
  struct RawFrame {
    std::span<const std::uint8_t> body;
  };
  // A decoding failure of a message frame comes as an Error and its frame
  // stays consumed; "Message length above max allowed size" consumes
  // nothing and leaves the reader broken.
  using Next = std::variant<NeedBytes, RawFrame, ChannelMessage, Error>;

  // The buffer starts at `initial_size` bytes (at least one longest length
  // prefix) and grows, for a frame larger than it, only as that frame's
  // bytes arrive: at most to twice what is buffered, so a peer that merely
  // announces a long frame is not given the memory for it.
  explicit FrameReader(std::size_t initial_size = kReadBufferSize);

  void set_expected_kind(FrameKind kind) { kind_ = kind; }
  FrameKind expected_kind() const { return kind_; }

  // From now on every received byte is decrypted; bytes already buffered
  // but not consumed are decrypted at once.
  void install_cipher(TransportCipher cipher);
  // Long reads are decrypted on `pool` (not owned; it outlives its use
  // here) instead of inline; null for inline only.
  void set_crypt_pool(CryptPool* pool) { pool_ = pool; }

  // Where to receive the next bytes: the free space after the buffered
  // bytes (moved to the front first when they reach the buffer's end; the
  // buffer grown first when they fill it and are the start of one frame
  // longer than it). Empty only while a complete frame waits in a full
  // buffer.
  std::span<std::uint8_t> read_space();
  // Takes `n` bytes just received into `read_space()`.
  void commit(std::size_t n);

  // The next frame from the buffered bytes; keepalives are skipped.
  Next next();

  // After an over-long length prefix the stream cannot be resynchronised.
  bool broken() const { return broken_; }
  std::size_t buffered() const { return end_ - start_; }
  std::size_t capacity() const { return buffer_.size(); }

 private:
  void compact();
  void grow_for_frame();

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  FrameKind kind_ = FrameKind::kRaw;
  std::optional<TransportCipher> cipher_;
  CryptPool* pool_ = nullptr;
  bool broken_ = false;
};

// A frame to send: raw bytes (a handshake message, or empty for a
// keepalive) or a channel message.
using OutFrame = std::variant<Bytes, ChannelMessage>;

class FrameWriter {
 public:
  FrameWriter();

  // Every byte encoded from now on is encrypted.
  void install_cipher(TransportCipher cipher);
  // Long stretches are encrypted on `pool` (not owned; it outlives its use
  // here) instead of inline; null for inline only.
  void set_crypt_pool(CryptPool* pool) { pool_ = pool; }

  // Appends a frame to the frame queue.
  void queue(OutFrame frame);
  // Encodes a raw frame into the buffer at once, bypassing the queue; false
  // if it does not fit behind the pending bytes.
  bool place_raw(std::span<const std::uint8_t> body);

  bool has_parked() const { return parked_.has_value(); }
  // Hands over the frame to be encoded next; only while none is parked.
  void park(ChannelMessage message);

  // Encodes the parked frame, then queued frames, while they fit into the
  // buffer. A message frame whose body is above the limit is dropped and
  // its error ("Cannot encode message: Write buffer is full") returned; the
  // frames after it wait for the next call.
  std::optional<Error> encode();

  // Encoded bytes not yet written, encrypted now if they are not yet: frames
  // gathered before a write are encrypted in one pass, which runs the
  // cipher on long aligned stretches instead of a misaligned piece each.
  std::span<const std::uint8_t> pending();
  // How many encoded bytes are not yet written; encrypts nothing.
  std::size_t pending_size() const { return end_ - start_; }
  // Marks `n` bytes of the last `pending()` as written.
  void consume(std::size_t n);

  // Nothing pending, parked or queued.
  bool idle() const { return start_ == end_ && !parked_ && queue_.empty(); }
  std::size_t capacity() const { return buffer_.size(); }

 private:
  enum class Placed { kDone, kNoRoom, kTooLarge };
  Placed place(const OutFrame& frame);
  std::uint8_t* reserve(std::size_t total);
  // Makes every byte placed so far final: encrypted if a cipher is
  // installed, left as it is otherwise.
  void seal();

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  // Bytes before `sealed_` are final; those from it to `end_` are still
  // plain and get the cipher, if one is installed, in `seal()`.
  std::size_t sealed_ = 0;
  std::size_t end_ = 0;
  std::deque<OutFrame> queue_;
  std::optional<OutFrame> parked_;
  std::optional<TransportCipher> cipher_;
  CryptPool* pool_ = nullptr;
};

}  // namespace karvelo::wire
