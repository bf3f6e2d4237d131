// Frame reading and writing over in-memory buffers.
#include "wire/frame.h"

#include <algorithm>
#include <cstring>

#include "base/buffer_pool.h"
#include "wire/limits.h"
#include "wire/varint.h"

namespace karvelo::wire {
namespace {

struct Prefix {
  bool complete = false;
  std::uint64_t length = 0;
  std::size_t size = 0;
};

// A length prefix: at most 8 bytes; the 8th ends it whatever its flag.
Prefix read_prefix(const std::uint8_t* p, std::size_t available) {
  Prefix prefix;
  for (std::size_t i = 0; i < kMaxPrefixBytes && i < available; ++i) {
    prefix.length |= static_cast<std::uint64_t>(p[i] & 0x7f) << (7 * i);
    if ((p[i] & 0x80) == 0 || i + 1 == kMaxPrefixBytes) {
      prefix.complete = true;
      prefix.size = i + 1;
      return prefix;
    }
  }
  return prefix;
}

Error too_long() {
  return Error(ErrorKind::kInvalidData,
               "Message length above max allowed size");
}

// XORs the cipher onto `data`, split over `pool` when there is one.
void run_cipher(TransportCipher& cipher, CryptPool* pool,
                std::span<std::uint8_t> data) {
  if (pool != nullptr) return pool->apply(cipher, data);
  cipher.apply(data);
}

}  // namespace

FrameReader::FrameReader(std::size_t initial_size)
    : buffer_(std::max(initial_size, kMaxPrefixBytes), 0) {}

void FrameReader::install_cipher(TransportCipher cipher) {
  cipher_.emplace(std::move(cipher));
  run_cipher(*cipher_, pool_, {buffer_.data() + start_, end_ - start_});
}

std::span<std::uint8_t> FrameReader::read_space() {
  if (end_ == buffer_.size()) {
    if (start_ > 0) {
      compact();
    } else {
      grow_for_frame();
    }
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::compact() {
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

// The buffer is full and starts with a frame: when that frame is longer
// than the buffer, the buffer doubles, up to the frame's size. A full
// buffer always holds a complete prefix, since it is at least as long as
// the longest one; an over-long length is left for `next()` to report.
void FrameReader::grow_for_frame() {
  Prefix prefix = read_prefix(buffer_.data(), end_);
  if (!prefix.complete || prefix.length > kMaxFrameSize) return;
  std::size_t total = prefix.size + prefix.length;
  if (total <= buffer_.size()) return;
  buffer_.resize(std::min(total, 2 * buffer_.size()), 0);
}

void FrameReader::commit(std::size_t n) {
  if (cipher_) run_cipher(*cipher_, pool_, {buffer_.data() + end_, n});
  end_ += n;
}

FrameReader::Next FrameReader::next() {
  for (;;) {
    if (broken_) return too_long();
    Prefix prefix = read_prefix(buffer_.data() + start_, end_ - start_);
    if (!prefix.complete) return NeedBytes{};
    if (prefix.length > kMaxFrameSize) {
      broken_ = true;
      return too_long();
    }
    std::size_t total = prefix.size + prefix.length;
    if (end_ - start_ < total) return NeedBytes{};
    std::span<const std::uint8_t> body(buffer_.data() + start_ + prefix.size,
                                       prefix.length);
    start_ += total;
    if (start_ == end_) start_ = end_ = 0;
    if (body.empty()) continue;  // keepalive
    if (kind_ == FrameKind::kRaw) return RawFrame{body};
    Result<ChannelMessage> message = decode_channel_message(body);
    if (!message.ok()) return std::move(message).error();
    return std::move(*message);
  }
}

FrameWriter::FrameWriter() : buffer_(kWriteBufferSize, 0) {}

void FrameWriter::install_cipher(TransportCipher cipher) {
  // Bytes encoded before the cipher stay as they are.
  seal();
  cipher_.emplace(std::move(cipher));
}

void FrameWriter::queue(OutFrame frame) { queue_.push_back(std::move(frame)); }

void FrameWriter::park(ChannelMessage message) {
  parked_.emplace(std::move(message));
}

std::uint8_t* FrameWriter::reserve(std::size_t total) {
  if (buffer_.size() - end_ >= total) return buffer_.data() + end_;
  // A frame larger than the whole buffer grows it, but only once nothing is
  // pending: pending bytes may be in a write that is under way, and must
  // not move.
  if (start_ != end_ || buffer_.size() >= total) return nullptr;
  buffer_.resize(total);
  return buffer_.data();
}

bool FrameWriter::place_raw(std::span<const std::uint8_t> body) {
  std::size_t total = varint_size(body.size()) + body.size();
  std::uint8_t* p = reserve(total);
  if (p == nullptr) return false;
  p += encode_varint(body.size(), p);
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  end_ += total;
  return true;
}

FrameWriter::Placed FrameWriter::place(const OutFrame& frame) {
  if (const auto* raw = std::get_if<Bytes>(&frame)) {
    return place_raw(*raw) ? Placed::kDone : Placed::kNoRoom;
  }
  const ChannelMessage& message = std::get<ChannelMessage>(frame);
  std::size_t body = encoded_size(message);
  if (body > kMaxFrameSize) return Placed::kTooLarge;
  std::uint8_t* p = reserve(varint_size(body) + body);
  if (p == nullptr) return Placed::kNoRoom;
  p += encode_varint(body, p);
  p += encode_channel_message_into(message, p);
  end_ = static_cast<std::size_t>(p - buffer_.data());
  return Placed::kDone;
}

namespace {

// An extension payload, once encoded, goes back to the pool its writer
// took it from.
void recycle(OutFrame& frame) {
  auto* message = std::get_if<ChannelMessage>(&frame);
  if (message == nullptr) return;
  if (auto* ext = std::get_if<Extension>(&message->message)) {
    buffer_pool().give(ext->message);
  }
}

}  // namespace

std::optional<Error> FrameWriter::encode() {
  for (;;) {
    if (!parked_ && !queue_.empty()) {
      parked_.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (!parked_) return std::nullopt;
    Placed placed = place(*parked_);
    if (placed == Placed::kNoRoom) return std::nullopt;
    recycle(*parked_);
    parked_.reset();
    if (placed == Placed::kTooLarge) {
      return Error::other("Cannot encode message: Write buffer is full");
    }
  }
}

void FrameWriter::seal() {
  if (cipher_ && sealed_ < end_) {
    run_cipher(*cipher_, pool_, {buffer_.data() + sealed_, end_ - sealed_});
  }
  sealed_ = end_;
}

std::span<const std::uint8_t> FrameWriter::pending() {
  seal();
  return {buffer_.data() + start_, end_ - start_};
}

void FrameWriter::consume(std::size_t n) {
  start_ += n;
  if (start_ >= end_) start_ = sealed_ = end_ = 0;
}

}  // namespace karvelo::wire
