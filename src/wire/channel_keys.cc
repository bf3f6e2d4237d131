// Keyed BLAKE2b derivations of discovery keys and capabilities.
#include "wire/channel_keys.h"

#include <string_view>

#include <sodium.h>

namespace karvelo::wire {
namespace {

constexpr std::string_view kDiscoveryContext = "hypercore";
constexpr std::string_view kCapabilityContext = "hypercore capability";

// Borrows the text's storage and excludes any terminating zero, so only the visible characters are
// hashed.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Key discovery_key(std::span<const std::uint8_t, 32> channel_key) {
  Key out;
  std::span<const std::uint8_t> context = bytes_of(kDiscoveryContext);
  // The context is the hashed message and the channel key is the BLAKE2b key. Swapping the two
  // pairs would still compile but give a name the peer does not compute.
  crypto_generichash(out.data(), out.size(), context.data(), context.size(),
                     channel_key.data(), channel_key.size());
  return out;
}

Key capability(std::span<const std::uint8_t, 32> hash_key,
               std::span<const std::uint8_t, 32> first_key,
               std::span<const std::uint8_t, 32> channel_key) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, hash_key.data(), hash_key.size(), 32);
  std::span<const std::uint8_t> context = bytes_of(kCapabilityContext);
  // The three updates hash like one concatenated input, so their order is part of the protocol;
  // the peer must feed the same parts in the same order.
  crypto_generichash_update(&state, context.data(), context.size());
  crypto_generichash_update(&state, first_key.data(), first_key.size());
  crypto_generichash_update(&state, channel_key.data(), channel_key.size());
  Key out;
  crypto_generichash_final(&state, out.data(), out.size());
  // The state was derived from a transport key and the channel key, so it is cleared before the
  // stack space is reused.
  sodium_memzero(&state, sizeof state);
  return out;
}

Key local_capability(const HandshakeKeys& keys,
                     std::span<const std::uint8_t, 32> channel_key) {
  // With tx = A and rx = B this hashes under B with A as first key. The peer has tx = B and rx =
  // A, and its check below also computes capability(B, A).
  return capability(keys.rx, keys.tx, channel_key);
}

Result<void> verify_remote_capability(
    const std::optional<std::vector<std::uint8_t>>& remote,
    const HandshakeKeys& keys, std::span<const std::uint8_t, 32> channel_key) {
  Key expected = capability(keys.tx, keys.rx, channel_key);
  // Order matters: `sodium_memcmp` reads `expected.size()` bytes from both sides, so a missing or
  // shorter value must be ruled out first.
  bool valid =
      remote.has_value() && remote->size() == expected.size() &&
      sodium_memcmp(remote->data(), expected.data(), expected.size()) == 0;
  if (!valid) {
    return Error(ErrorKind::kPermissionDenied,
                 "Invalid remote channel capability");
  }
  return ok();
}

}  // namespace karvelo::wire
