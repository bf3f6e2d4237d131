// The sizes and intervals of the wire protocol in one place: the frame length
// limit, the length prefix width, buffer sizes, the keepalive interval and
// the receive timeout.
#pragma once

#include <chrono>
#include <cstddef>

namespace karvelo::wire {

// The largest body of a frame, both ways (4 MiB).
inline constexpr std::size_t kMaxFrameSize = 4194304;
// A length prefix ends after this many bytes whatever their flags.
inline constexpr std::size_t kMaxPrefixBytes = 8;
// Initial sizes of the frame reader's and writer's buffers; they grow for a
// larger frame (the reader's as that frame's bytes arrive) and never shrink.
// A quarter of a megabyte each way: one loopback stream carries nearly twice
// as much per second in writes of this size as in 64 KiB ones, and a read or
// a write this long is worth splitting over the crypt pool.
inline constexpr std::size_t kReadBufferSize = 262144;
inline constexpr std::size_t kWriteBufferSize = 262144;
// Handshake messages written and payloads read must fit in this.
inline constexpr std::size_t kHandshakeBufferSize = 512;
// An empty frame goes out this often, from creation on, whatever the traffic.
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
// The connection is dead after this long without a received byte.
inline constexpr std::chrono::seconds kReceiveTimeout{20};
// The bound on unread payload bytes, at which reading pauses, is the inbound
// budget's own (wire/inbound_budget.h).

}  // namespace karvelo::wire
