// The keys and proofs of a channel: the discovery key that names a channel on
// the wire without revealing its key, and the capability that proves, within
// one connection, that the sender of an `Open` holds the channel key. Both are
// keyed BLAKE2b with a 32-byte digest from libsodium. The handshake keys they
// are derived from belong to the protocol engine; this file only borrows them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "wire/queues.h"

namespace karvelo::wire {

// The transport keys of one connection, as the handshake left them: `tx`
// encrypts what this end sends, `rx` what it receives. A view; the engine
// owns the bytes.
struct HandshakeKeys {
  std::span<const std::uint8_t, 32> tx;
  std::span<const std::uint8_t, 32> rx;
};

// BLAKE2b-256 keyed with `channel_key` over "hypercore".
Key discovery_key(std::span<const std::uint8_t, 32> channel_key);

// BLAKE2b-256 keyed with `hash_key` over "hypercore capability", `first_key`
// and `channel_key`. An end sends capability(rx, tx, channel_key); it expects
// from its peer capability(tx, rx, channel_key), which is the peer's sending
// computation because each end's tx key is the other's rx key.
Key capability(std::span<const std::uint8_t, 32> hash_key,
               std::span<const std::uint8_t, 32> first_key,
               std::span<const std::uint8_t, 32> channel_key);

// The capability this end puts into its `Open` for `channel_key`.
Key local_capability(const HandshakeKeys& keys,
                     std::span<const std::uint8_t, 32> channel_key);

// Checks the capability of the remote's `Open` in constant time; fails
// (kind permission denied) with "Invalid remote channel capability" when it
// is missing or differs from the expected value.
Result<void> verify_remote_capability(
    const std::optional<std::vector<std::uint8_t>>& remote,
    const HandshakeKeys& keys, std::span<const std::uint8_t, 32> channel_key);

}  // namespace karvelo::wire
