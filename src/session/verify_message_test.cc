/*
 * Checks the message codec by round trips, truncated payloads and hand-written malformed bytes,
 * then the archive authenticator and the key derivation that the same exchange relies on. The
 * codec tests build messages through the encoder where a valid payload is wanted and spell out raw
 * bytes where the encoder would never produce them. The cryptographic tests draw random keys and
 * data, so they compare results with each other or with libsodium's one-shot function instead of
 * fixed vectors. They call sodium_init first, because the random generator and the primitives
 * depend on it.
 */
#include "session/verify_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/verify.h"

namespace karvelo::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

ArchiveTag tag_of(std::uint8_t b) {
  ArchiveTag t;
  t.tag.fill(b);
  return t;
}

// A report as long as any can be: every entry named at the longest.
SenderReport longest_report() {
  SenderReport report;
  // The count is above the 100 entries listed, as in a report that was cut; a count below 100
  // would make the decoder refuse it.
  report.count = 1000;
  for (std::size_t i = 0; i < kMaxReportedEntries; ++i) {
    // The letter changes from entry to entry, so a swapped or repeated neighbour would break the
    // equality check.
    report.entries.push_back(
        {Shortfall::kCut, std::string(kMaxReportedName, 'a' + i % 26)});
  }
  return report;
}

TEST(VerifyMessageTest, EveryMessageRoundTripsAndEveryPrefixIsRefused) {
  Receipt receipt;
  receipt.proof.fill(0xee);
  // The values sit at the edges: zero, a total that needs the longest varints, a name with a byte
  // that is not valid UTF-8, and an empty name.
  const VerifyMessage messages[] = {
      ArchiveTotal{0, 0},
      ArchiveTotal{(1ull << 40) + 5, 20000},
      ArchiveTotal{~0ull, ~0ull},
      tag_of(0x5a),
      receipt,
      SenderReport{},
      SenderReport{3,
                   {{Shortfall::kLeftOut, "./a"},
                    {Shortfall::kCut, "./b/\xff"},
                    {Shortfall::kGrew, ""}}},
      longest_report(),
      ReceiverReport{2,
                     {{Refused::kNameLeadsUp, "../etc/passwd"},
                      {Refused::kModeNotSet, "./shared/dir"}}},
  };
  for (const VerifyMessage& m : messages) {
    Bytes encoded = encode_verify_message(m);
    // The longest report takes 2 bytes of header, 2 for the count 1000, 1 for the list length and
    // 100 * (1 + 2 + 4096) for the entries: 409905, against a limit of 409912.
    ASSERT_LE(encoded.size(), kMaxVerifyMessage);
    auto decoded = decode_verify_message(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ(**decoded, m);
    // Every prefix (of the longest report, every thousandth).
    const std::size_t step = encoded.size() > 10000 ? 1000 : 1;
    // Stops short of the full length, which is the one valid cut. A shorter one must fail because
    // field sizes are fixed by the type or read beforehand, so a missing byte is noticed.
    for (std::size_t n = 0; n < encoded.size(); n += step) {
      SCOPED_TRACE(n);
      auto cut = decode_verify_message(std::span(encoded).first(n));
      ASSERT_FALSE(cut.ok());
      EXPECT_EQ(cut.error().kind(), ErrorKind::kInvalidData);
    }
  }
}

// A report names at most the first entries and the longest names in part;
// it counts every entry.
TEST(VerifyMessageTest, ReportIsCutToItsBoundsButCountsEverything) {
  SenderReport report;
  report.count = kMaxReportedEntries + 5;
  for (std::size_t i = 0; i < kMaxReportedEntries + 5; ++i) {
    report.entries.push_back(
        {Shortfall::kLeftOut, std::string(kMaxReportedName + 7, 'x')});
  }
  auto decoded = decode_verify_message(encode_verify_message(report));
  ASSERT_TRUE(decoded.ok() && *decoded) << decoded.error().message();
  const auto& back = std::get<SenderReport>(**decoded);
  EXPECT_EQ(back.count, kMaxReportedEntries + 5);
  ASSERT_EQ(back.entries.size(), kMaxReportedEntries);
  EXPECT_EQ(back.entries[0].name, std::string(kMaxReportedName, 'x'));
}

// A message type this end does not know comes from a newer peer: it is
// passed over, not refused, so that a new type breaks no older peer.
TEST(VerifyMessageTest, UnknownTypeIsPassedOver) {
  // Both carry the current version. The second has bytes after its type, which must not count as
  // trailing.
  for (Bytes payload : {Bytes{1, 9}, Bytes{1, 200, 1, 2, 3}}) {
    auto decoded = decode_verify_message(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_FALSE(decoded->has_value());
  }
}

TEST(VerifyMessageTest, MalformedPayloadsAreRefusedWithTheirReason) {
  Bytes tag = encode_verify_message(tag_of(1));
  Bytes trailing = tag;
  trailing.push_back(0);
  // Nine bytes of 0xff fill 63 bits, so the tenth may add only one; 0x7f carries seven. The final
  // 0 stands where the entry count would be.
  Bytes overflow = {1,    1,    0xff, 0xff, 0xff, 0xff, 0xff,
                    0xff, 0xff, 0xff, 0xff, 0x7f, 0};
  // Each payload is meant to break one rule. The over-long list holds two well-formed entries, so
  // only its length can be at fault; kind 3 is valid for a sender but not for a receiver; 0x81
  // 0x20 decodes to 1 + 32 * 128 = 4097, one above the longest name.
  struct Case {
    const char* name;
    Bytes payload;
    std::string reason;
  } cases[] = {
      {"empty", {}, "cut short"},
      {"another version", {2, 2}, "version 2"},
      {"a report listing more than it counts",
       {1, 4, 1, 2, 1, 0, 1, 0},
       "report length"},
      {"a report entry of another kind",
       {1, 4, 1, 1, 7, 0},
       "report entry kind"},
      {"a receiver's report entry of another kind",
       {1, 5, 1, 1, 3, 0},
       "report entry kind"},
      {"a report name longer than any",
       {1, 4, 1, 1, 1, 0x81, 0x20},
       "report entry name cut short"},
      {"a byte behind the tag", trailing, "trailing bytes"},
      {"a size above 64 bits", overflow, "bad archive size"},
      {"larger than any message", Bytes(kMaxVerifyMessage + 1, 1), "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_verify_message(c.payload);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(),
              "malformed karvelo-verify message: " + c.reason);
  }
}

// The stream's authenticator is Poly1305 as libsodium computes it, however
// the stream is cut into updates.
TEST(ArchiveMacTest, ChunkedUpdatesGiveTheOneShotPoly1305Tag) {
  ASSERT_GE(sodium_init(), 0);
  Secret<32> key;
  randombytes_buf(key.data(), key.size());
  Bytes data(100000);
  randombytes_buf(data.data(), data.size());
  std::array<std::uint8_t, crypto_onetimeauth_BYTES> expected;
  crypto_onetimeauth(expected.data(), data.data(), data.size(), key.data());
  // Poly1305 works on 16-byte blocks: 1 and 15 leave partial blocks between updates, 512 does not,
  // and 65536 leaves a shorter last piece of 34464 bytes.
  for (std::size_t piece : {1u, 15u, 512u, 65536u, 100000u}) {
    SCOPED_TRACE(piece);
    // A new MAC for each size, since finish() spends it.
    auto mac = ArchiveMac::create(key);
    ASSERT_TRUE(mac.ok());
    for (std::size_t at = 0; at < data.size(); at += piece) {
      mac->update(
          std::span(data).subspan(at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(mac->finish().tag, expected);
  }
}

// Both ends of one connection derive the same key, nobody else does, and a
// receipt is bound to the tag it answers.
TEST(VerifyKeyTest, BothEndsAgreeAndOtherSecretsOrConnectionsDiffer) {
  ASSERT_GE(sodium_init(), 0);
  Secret<32> secret, other_secret, a, b, c;
  for (Secret<32>* s : {&secret, &other_secret, &a, &b, &c}) {
    randombytes_buf(s->data(), s->size());
  }
  wire::HandshakeOutcome initiator, responder, next_connection;
  // The responder's keys mirror the initiator's, as one end receives with the key the other sends
  // with. The derivation must therefore order them by role, not by direction.
  initiator.is_initiator = true;
  initiator.tx_key = a;
  initiator.rx_key = b;
  responder.tx_key = b;
  responder.rx_key = a;
  next_connection.is_initiator = true;
  // Only one of the two transport keys changes, which must be enough to change the result.
  next_connection.tx_key = c;
  next_connection.rx_key = b;
  Secret<32> key = derive_verify_key(secret, initiator);
  EXPECT_TRUE(key == derive_verify_key(secret, responder));
  EXPECT_FALSE(key == derive_verify_key(other_secret, responder));
  EXPECT_FALSE(key == derive_verify_key(secret, next_connection));
  EXPECT_FALSE(archive_mac_key(key) == key);
  EXPECT_NE(receipt_for(key, tag_of(1)), receipt_for(key, tag_of(2)));
  EXPECT_EQ(receipt_for(key, tag_of(1)), receipt_for(key, tag_of(1)));
}

}  // namespace
}  // namespace karvelo::session
