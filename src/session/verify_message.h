// The messages of the extension "karvelo-verify", which karvelo peers use
// beside the archive stream: the sender's announcement of what is coming,
// its report of what it could not send as it found it, its tag over the
// whole archive stream and that report, and the receiver's report of
// what it did not write and its receipt. Each
// message is one extension payload: a version byte, a type byte and the
// type's fields. The decoder takes nothing of a known type that it does not
// fully understand, and passes over a type it does not know, so that a
// newer peer can add one; what the messages mean is the verifier's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace karvelo::session {

// The name both karvelo ends register beside "karvelo", and announce in
// their handshakes; a peer that does not announce it gets none of these
// messages.
inline constexpr char kVerifyExtensionName[] = "karvelo-verify";

inline constexpr std::uint8_t kVerifyVersion = 1;
inline constexpr std::size_t kArchiveTagSize = 16;
inline constexpr std::size_t kReceiptSize = 32;
// A report names at most this many entries, each name cut to at most
// kMaxReportedName bytes; it counts them all.
inline constexpr std::size_t kMaxReportedEntries = 100;
inline constexpr std::size_t kMaxReportedName = 4096;
// No valid message is longer: a larger payload is refused unread.
inline constexpr std::size_t kMaxVerifyMessage =
    2 + 10 + kMaxReportedEntries * (1 + 2 + kMaxReportedName);

// The size of the archive the sender's walk expects, and its entries.
struct ArchiveTotal {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  bool operator==(const ArchiveTotal&) const = default;
};

// How an entry fell short of the sender's file.
enum class Shortfall : std::uint8_t {
  kLeftOut = 1,  // could not be read: not in the archive
  kCut = 2,      // shrank or failed while read: its data end in zeros
  kGrew = 3,     // grew while read: only its first bytes were sent
};

struct ReportedEntry {
  Shortfall shortfall = Shortfall::kLeftOut;
  std::string name;  // the entry's name in the archive
  bool operator==(const ReportedEntry&) const = default;
};

// What the sender could not send as it found it: how many entries, and
// the first of them. An empty report says that everything was sent whole.
struct SenderReport {
  std::uint64_t count = 0;
  std::vector<ReportedEntry> entries;
  bool operator==(const SenderReport&) const = default;
};

// How an entry fell short at the receiver: it would not or could not
// write it as the archive asked, and went on.
enum class Refused : std::uint8_t {
  kNameLeadsUp = 1,  // a name with "..", never followed
  kModeNotSet = 2,   // a folder moved or replaced before its permissions
};

struct RefusedEntry {
  Refused refused = Refused::kNameLeadsUp;
  std::string name;  // the entry's name in the archive
  bool operator==(const RefusedEntry&) const = default;
};

// What the receiver did not write as the archive asked, with the same
// bounds as the sender's report. Sent only when it is not empty, before
// the receipt, which then covers its bytes.
struct ReceiverReport {
  std::uint64_t count = 0;
  std::vector<RefusedEntry> entries;
  bool operator==(const ReceiverReport&) const = default;
};

// The sender's authentication tag over every archive byte it wrote and
// its report.
struct ArchiveTag {
  std::array<std::uint8_t, kArchiveTagSize> tag{};
  bool operator==(const ArchiveTag&) const = default;
};
// The receiver's proof that it took an archive with that tag, and its
// report when it sent one.
struct Receipt {
  std::array<std::uint8_t, kReceiptSize> proof{};
  bool operator==(const Receipt&) const = default;
};

using VerifyMessage = std::variant<ArchiveTotal, ArchiveTag, Receipt,
                                   SenderReport, ReceiverReport>;

// The report's entries are cut to the bounds above (the count stays).
std::vector<std::uint8_t> encode_verify_message(const VerifyMessage& message);

// The message, or nothing for a type this end does not know. Fails (kind
// invalid data) with "malformed karvelo-verify message: " and what is
// wrong: too long, another version, a field cut short, a bad value or a
// trailing byte.
Result<std::optional<VerifyMessage>> decode_verify_message(
    std::span<const std::uint8_t> payload);

}  // namespace karvelo::session
