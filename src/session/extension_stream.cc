// Reads and writes of the extension byte stream.
#include "session/extension_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/buffer_pool.h"

namespace karvelo::session {

asio::awaitable<Result<std::size_t>> ExtensionStream::read(
    std::span<std::uint8_t> buffer) {
  // An empty payload carries no bytes and is passed over: a read of 0
  // would tell the reader the stream has ended.
  while (offset_ == remainder_.size()) {
    auto payload = co_await handle_.receive();
    if (!payload) co_return std::move(payload).error();
    remainder_ = std::move(*payload);
    offset_ = 0;
    if (buffer.empty()) break;
  }
  std::size_t k = std::min(buffer.size(), remainder_.size() - offset_);
  if (k > 0) std::memcpy(buffer.data(), remainder_.data() + offset_, k);
  authenticate_bytes(buffer.first(k));
  offset_ += k;
  if (offset_ == remainder_.size()) {
    // Hand a fully read payload's buffer back now rather than at the next
    // read, for the next payload to be decoded into.
    buffer_pool().give(remainder_);
    offset_ = 0;
  }
  co_return k;
}

asio::awaitable<Result<std::size_t>> ExtensionStream::write(
    std::span<const std::uint8_t> buffer) {
  std::size_t k = std::min(buffer.size(), kMaxWrite);
  // The engine gives the buffer back to the pool once it is encoded.
  std::vector<std::uint8_t> payload = buffer_pool().take(k);
  payload.assign(buffer.begin(), buffer.begin() + k);
  authenticate_bytes(payload);
  auto sent = co_await handle_.send(std::move(payload));
  if (!sent) co_return std::move(sent).error();
  co_return k;
}

void ExtensionStream::authenticate_bytes(std::span<const std::uint8_t> bytes) {
  if (!mac_) return;
  mac_->update(bytes);
  authenticated_ += bytes.size();
}

void ExtensionStream::drain_received() {
  if (offset_ < remainder_.size()) {
    authenticate_bytes(std::span(remainder_).subspan(offset_));
  }
  remainder_ = {};
  offset_ = 0;
  while (auto payload = handle_.try_receive()) authenticate_bytes(*payload);
}

ArchiveTag ExtensionStream::take_tag(std::span<const std::uint8_t> trailer) {
  ArchiveTag tag;
  if (!mac_) return tag;
  // The stream's length first, so that no byte can pass from the stream
  // into the trailer or back and leave the tag the same.
  std::array<std::uint8_t, 8> length;
  for (std::size_t i = 0; i < length.size(); ++i) {
    length[i] = static_cast<std::uint8_t>(authenticated_ >> (8 * i));
  }
  mac_->update(length);
  mac_->update(trailer);
  tag = mac_->finish();
  mac_.reset();
  return tag;
}

ExtensionStream::~ExtensionStream() {
  if (!ended_) handle_.abort_connection_soon();
}

asio::awaitable<Result<void>> ExtensionStream::finish() {
  ended_ = true;
  co_return co_await handle_.deliver_and_close();
}

asio::awaitable<Result<void>> ExtensionStream::finish_acknowledged() {
  ended_ = true;
  co_return co_await handle_.deliver_acknowledged();
}

asio::awaitable<Result<void>> ExtensionStream::end_session() {
  ended_ = true;
  co_return co_await handle_.close_after_peer();
}

asio::awaitable<Result<void>> ExtensionStream::abort_session() {
  ended_ = true;
  co_return co_await handle_.abort_connection();
}

}  // namespace karvelo::session
