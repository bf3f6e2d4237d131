// Encoding and decoding of the "karvelo-verify" messages.
#include "session/verify_message.h"

#include <algorithm>
#include <string>

#include "wire/varint.h"

namespace karvelo::session {
namespace {

// These values are the second byte of each payload and thus part of the wire format. Renumbering
// one would make peers misread each other under the same version.
enum Type : std::uint8_t { kTotal = 1, kTag = 2, kReceipt = 3 };

Error malformed(const std::string& why) {
  return Error(ErrorKind::kInvalidData,
               "malformed karvelo-verify message: " + why);
}

// Reads one varint field at `at`, moving past it.
Result<std::uint64_t> read_varint(std::span<const std::uint8_t> in,
                                  std::size_t& at, const char* field) {
  wire::VarintDecoded d = wire::decode_varint(in.subspan(at));
  if (d.status != wire::VarintStatus::kOk) {
    return malformed(std::string("bad ") + field);
  }
  // The position moves only after a good decode, so the next field starts right behind this one.
  at += d.length;
  return d.value;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_fixed(std::span<const std::uint8_t> in,
                                               std::size_t& at,
                                               const char* field) {
  // The subtraction is unsigned and relies on `at` never passing the end. That holds because
  // decoding starts at 2 after the length check, and each reader advances only over bytes it has
  // found present.
  if (in.size() - at < N) return malformed(std::string(field) + " cut short");
  std::array<std::uint8_t, N> out;
  std::copy_n(in.begin() + at, N, out.begin());
  at += N;
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_verify_message(const VerifyMessage& message) {
  std::vector<std::uint8_t> out;
  // A tag message takes 1 + 1 + 16 = 18 bytes and a receipt 1 + 1 + 32 = 34, well within the
  // reserved 64.
  out.reserve(kMaxVerifyMessage);
  out.push_back(kVerifyVersion);
  if (const auto* total = std::get_if<ArchiveTotal>(&message)) {
    out.push_back(kTotal);
    wire::append_varint(out, total->bytes);
    wire::append_varint(out, total->entries);
  } else if (const auto* tag = std::get_if<ArchiveTag>(&message)) {
    out.push_back(kTag);
    out.insert(out.end(), tag->tag.begin(), tag->tag.end());
  } else {
    const Receipt& receipt = std::get<Receipt>(message);
    out.push_back(kReceipt);
    out.insert(out.end(), receipt.proof.begin(), receipt.proof.end());
  }
  return out;
}

Result<VerifyMessage> decode_verify_message(
    std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxVerifyMessage) return malformed("too long");
  // Both header bytes must exist before either is read. The version is judged before the type, so
  // {2, 2} is reported as version 2 whatever its type byte would mean.
  if (payload.size() < 2) return malformed("cut short");
  if (payload[0] != kVerifyVersion) {
    return malformed("version " + std::to_string(payload[0]));
  }
  std::size_t at = 2;
  // Starts as an ArchiveTotal of zeros, the variant's first alternative; each case that does not
  // return replaces it.
  VerifyMessage message;
  switch (payload[1]) {
    case kTotal: {
      auto bytes = read_varint(payload, at, "archive size");
      if (!bytes) return std::move(bytes).error();
      auto entries = read_varint(payload, at, "entry count");
      if (!entries) return std::move(entries).error();
      message = ArchiveTotal{*bytes, *entries};
      break;
    }
    case kTag: {
      auto tag = read_fixed<kArchiveTagSize>(payload, at, "tag");
      if (!tag) return std::move(tag).error();
      message = ArchiveTag{*tag};
      break;
    }
    case kReceipt: {
      auto proof = read_fixed<kReceiptSize>(payload, at, "receipt");
      if (!proof) return std::move(proof).error();
      message = Receipt{*proof};
      break;
    }
    default:
      return malformed("type " + std::to_string(payload[1]));
  }
  // Fields must use up the payload exactly. A tag message ends at 18, so a payload of 19 bytes
  // with a complete tag is refused here.
  if (at != payload.size()) return malformed("trailing bytes");
  return message;
}

}  // namespace karvelo::session
