// Encoding and decoding of the "karvelo-verify" messages.
#include "session/verify_message.h"

#include <algorithm>
#include <string>

#include "wire/varint.h"

namespace karvelo::session {
namespace {

// These values are the second byte of a payload, so both peers must agree on them. The two reports
// share one layout, and only this byte tells a reader which set of entry kinds applies.
enum Type : std::uint8_t {
  kTotal = 1,
  kTag = 2,
  kReceipt = 3,
  kReport = 4,
  kRefusals = 5,
};

// Gathers the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type the variant holds.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

Error malformed(const std::string& why) {
  return Error(ErrorKind::kInvalidData,
               "malformed karvelo-verify message: " + why);
}

using Bytes = std::vector<std::uint8_t>;

// Reads one varint field at `at`, moving past it.
Result<std::uint64_t> read_varint(std::span<const std::uint8_t> in,
                                  std::size_t& at, const char* field) {
  // Callers keep `at` within `in`: it starts at 2 in a payload of at least two bytes and moves
  // only over bytes already checked. On failure it stays where it was.
  wire::VarintDecoded d = wire::decode_varint(in.subspan(at));
  if (d.status != wire::VarintStatus::kOk) {
    return malformed(std::string("bad ") + field);
  }
  at += d.length;
  return d.value;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_fixed(std::span<const std::uint8_t> in,
                                               std::size_t& at,
                                               const char* field) {
  // Subtracting cannot wrap, because `at` never passes the end. A tag payload of 17 bytes leaves
  // 17 - 2 = 15, one short of 16, and is refused; one of 19 passes here and fails the trailing
  // check in decode_verify_message.
  if (in.size() - at < N) return malformed(std::string(field) + " cut short");
  std::array<std::uint8_t, N> out;
  std::copy_n(in.begin() + at, N, out.begin());
  at += N;
  return out;
}

void encode_fields(const ArchiveTotal& total, Bytes& out) {
  out.push_back(kTotal);
  wire::append_varint(out, total.bytes);
  wire::append_varint(out, total.entries);
}

// A tag goes out bare, without a length, because its type byte already fixes how many bytes
// read_fixed takes. The receipt is written the same way.
void encode_fields(const ArchiveTag& tag, Bytes& out) {
  out.push_back(kTag);
  out.insert(out.end(), tag.tag.begin(), tag.tag.end());
}

void encode_fields(const Receipt& receipt, Bytes& out) {
  out.push_back(kReceipt);
  out.insert(out.end(), receipt.proof.begin(), receipt.proof.end());
}

// Both reports: the count, then at most kMaxReportedEntries entries, each
// a kind byte and a name cut to kMaxReportedName bytes.
std::uint8_t kind_of(const ReportedEntry& entry) {
  return static_cast<std::uint8_t>(entry.shortfall);
}
std::uint8_t kind_of(const RefusedEntry& entry) {
  return static_cast<std::uint8_t>(entry.refused);
}

// The count goes out uncut while the list is cut: 105 entries with a count of 105 give the count
// 105, the length 100 and 100 entries. The caller keeps the count no smaller than the list, since
// read_report refuses a list longer than its count.
template <typename Report>
void encode_report(const Report& report, Bytes& out) {
  wire::append_varint(out, report.count);
  const std::size_t n = std::min(report.entries.size(), kMaxReportedEntries);
  wire::append_varint(out, n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& entry = report.entries[i];
    const std::size_t length = std::min(entry.name.size(), kMaxReportedName);
    out.push_back(kind_of(entry));
    wire::append_varint(out, length);
    out.insert(out.end(), entry.name.begin(), entry.name.begin() + length);
  }
}

void encode_fields(const SenderReport& report, Bytes& out) {
  out.push_back(kReport);
  encode_report(report, out);
}

void encode_fields(const ReceiverReport& report, Bytes& out) {
  out.push_back(kRefusals);
  encode_report(report, out);
}

// An entry of a report whose kinds run from 1 to `last_kind`.
template <typename Entry, typename Kind>
Result<Entry> read_reported_entry(std::span<const std::uint8_t> in,
                                  std::size_t& at, std::uint8_t last_kind) {
  if (at >= in.size()) return malformed("report entry cut short");
  const std::uint8_t kind = in[at++];
  // Checked before the cast below, so that an Entry holds only a named enumerator. This relies on
  // the kinds running without gaps from 1.
  if (kind < 1 || kind > last_kind) return malformed("report entry kind");
  auto length = read_varint(in, at, "report entry name");
  if (!length) return std::move(length).error();
  // The length comes from the peer and can be any 64-bit value, so it is compared with what
  // remains instead of being added to `at`, where the sum could wrap.
  if (*length > kMaxReportedName || *length > in.size() - at) {
    return malformed("report entry name cut short");
  }
  Entry entry{static_cast<Kind>(kind),
              std::string(in.begin() + at, in.begin() + at + *length)};
  at += *length;
  return entry;
}

template <typename Report, typename Kind>
Result<Report> read_report(std::span<const std::uint8_t> in, std::size_t& at,
                           std::uint8_t last_kind) {
  Report report;
  auto count = read_varint(in, at, "report count");
  if (!count) return std::move(count).error();
  auto listed = read_varint(in, at, "report length");
  if (!listed) return std::move(listed).error();
  // Bounds the loop and its allocations before the first entry is read. The count has no bound of
  // its own: 1000 counted with 100 listed is valid, 1 counted with 2 listed is not.
  if (*listed > kMaxReportedEntries || *listed > *count) {
    return malformed("report length");
  }
  report.count = *count;
  for (std::uint64_t i = 0; i < *listed; ++i) {
    using Entry = typename decltype(report.entries)::value_type;
    auto entry = read_reported_entry<Entry, Kind>(in, at, last_kind);
    if (!entry) return std::move(entry).error();
    report.entries.push_back(std::move(*entry));
  }
  return report;
}

}  // namespace

std::vector<std::uint8_t> encode_verify_message(const VerifyMessage& message) {
  Bytes out;
  out.push_back(kVerifyVersion);
  // Every message type has its own encoder: a type added to the variant
  // without one does not compile.
  std::visit(
      Overloaded{[&](const ArchiveTotal& m) { encode_fields(m, out); },
                 [&](const ArchiveTag& m) { encode_fields(m, out); },
                 [&](const Receipt& m) { encode_fields(m, out); },
                 [&](const SenderReport& m) { encode_fields(m, out); },
                 [&](const ReceiverReport& m) { encode_fields(m, out); }},
      message);
  return out;
}

Result<std::optional<VerifyMessage>> decode_verify_message(
    std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxVerifyMessage) return malformed("too long");
  // Makes the reads of payload[0] and payload[1] valid, and lets the fields start at offset 2 even
  // when nothing follows.
  if (payload.size() < 2) return malformed("cut short");
  // The version is judged before the type, so a payload of another version is an error even when
  // its type is unknown too.
  if (payload[0] != kVerifyVersion) {
    return malformed("version " + std::to_string(payload[0]));
  }
  std::size_t at = 2;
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
    case kReport: {
      // The last argument is the highest kind accepted. A kind added after kGrew is refused as
      // malformed until it is named here; the same holds for kModeNotSet below.
      auto report = read_report<SenderReport, Shortfall>(
          payload, at, static_cast<std::uint8_t>(Shortfall::kGrew));
      if (!report) return std::move(report).error();
      message = std::move(*report);
      break;
    }
    case kRefusals: {
      auto report = read_report<ReceiverReport, Refused>(
          payload, at, static_cast<std::uint8_t>(Refused::kModeNotSet));
      if (!report) return std::move(report).error();
      message = std::move(*report);
      break;
    }
    default:
      // A newer peer's message: the verifier passes it over.
      return std::optional<VerifyMessage>();
  }
  // Each known type must use up its payload exactly. Unknown types have returned by now, because
  // the length of their fields cannot be told.
  if (at != payload.size()) return malformed("trailing bytes");
  return std::optional<VerifyMessage>(std::move(message));
}

}  // namespace karvelo::session
