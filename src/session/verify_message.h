// The messages of the extension "karvelo-verify", which karvelo peers use
// beside the archive stream: the sender's announcement of what is coming,
// the sender's tag over the whole archive stream, and the receiver's receipt.
// Each message is one extension payload: a version byte, a type byte and
// the type's fields. The decoder takes nothing it does not fully
// understand; what the messages mean is the verifier's.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"

namespace karvelo::session {

// The name both karvelo ends register beside "karvelo"; a peer that does
// not announce it gets none of these messages.
inline constexpr char kVerifyExtensionName[] = "karvelo-verify";

inline constexpr std::uint8_t kVerifyVersion = 1;
// No valid message is longer: a larger payload is refused unread.
inline constexpr std::size_t kMaxVerifyMessage = 64;
inline constexpr std::size_t kArchiveTagSize = 16;
inline constexpr std::size_t kReceiptSize = 32;

// The size of the archive the sender's walk expects, and its entries.
struct ArchiveTotal {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  bool operator==(const ArchiveTotal&) const = default;
};
// The sender's authentication tag over every archive byte it wrote.
struct ArchiveTag {
  std::array<std::uint8_t, kArchiveTagSize> tag{};
  bool operator==(const ArchiveTag&) const = default;
};
// The receiver's proof that it took an archive with that tag.
struct Receipt {
  std::array<std::uint8_t, kReceiptSize> proof{};
  bool operator==(const Receipt&) const = default;
};

using VerifyMessage = std::variant<ArchiveTotal, ArchiveTag, Receipt>;

std::vector<std::uint8_t> encode_verify_message(const VerifyMessage& message);

// Fails (kind invalid data) with "malformed karvelo-verify message: " and
// what is wrong: too long, another version, an unknown type, a field cut
// short or a trailing byte.
Result<VerifyMessage> decode_verify_message(
    std::span<const std::uint8_t> payload);

}  // namespace karvelo::session
