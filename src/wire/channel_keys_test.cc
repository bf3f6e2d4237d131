/*
 * Pins the channel key derivations to fixed digests, checks that the two ends of a connection
 * accept each other's capability, and checks the log text of messages. The digests come from a
 * separate BLAKE2b implementation, so a change in context string, key choice or input order shows
 * up even if both ends would still agree. The verification tests model a connection as two
 * `HandshakeKeys` with tx and rx swapped.
 */
#include "wire/channel_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/message_text.h"

namespace karvelo::wire {
namespace {

Key filled(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

// Bytes 0 to 31 in order, so a reversed or shifted key would change the digest, which a key of one
// repeated byte would hide.
Key counting() {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::string hex(const Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Expected values computed with Python's hashlib.blake2b(key=...,
// digest_size=32).
TEST(ChannelKeysTest, DiscoveryKeyIsKeyedBlake2bOverHypercore) {
  EXPECT_EQ(hex(discovery_key(counting())),
            "b74b6d642892501cca569ff03d3bd21d9db9768a3c12a5516a4a80a7bebad901");
}

TEST(ChannelKeysTest, CapabilityIsKeyedWithRxOverContextTxAndChannelKey) {
  Key tx = filled(0x11);
  Key rx = filled(0x22);
  // tx and rx hold different bytes, so using them in the wrong roles gives another digest.
  EXPECT_EQ(hex(local_capability(HandshakeKeys{tx, rx}, counting())),
            "3abf47b5a6852c1aa573f09df8daa68c78c0ea6b58a2a4a7b6050de7b291108f");
}

TEST(ChannelKeysTest, PeersWithSwappedKeysVerifyEachOther) {
  Key k1 = filled(0x11);
  Key k2 = filled(0x22);
  HandshakeKeys initiator{k1, k2};
  HandshakeKeys responder{k2, k1};
  Key channel_key = counting();
  Key from_initiator = local_capability(initiator, channel_key);
  Key from_responder = local_capability(responder, channel_key);
  // The initiator sends capability(k2, k1) and the responder capability(k1, k2), so the value an
  // end sends is not the one it expects to receive.
  EXPECT_NE(from_initiator, from_responder);
  EXPECT_TRUE(verify_remote_capability(
                  Bytes(from_initiator.begin(), from_initiator.end()),
                  responder, channel_key)
                  .ok());
  EXPECT_TRUE(verify_remote_capability(
                  Bytes(from_responder.begin(), from_responder.end()),
                  initiator, channel_key)
                  .ok());
}

TEST(ChannelKeysTest, VerificationRejectsMissingWrongAndForeignCapabilities) {
  Key k1 = filled(0x11);
  Key k2 = filled(0x22);
  Key k3 = filled(0x33);
  // This end is the peer of {k1, k2}, so it expects capability(k2, k1).
  HandshakeKeys here{k2, k1};
  Key channel_key = counting();
  Key good = local_capability(HandshakeKeys{k1, k2}, channel_key);
  // Differs from the expected value only in the hash key, k3 instead of k2, as if made on another
  // connection.
  Key foreign = local_capability(HandshakeKeys{k1, k3}, channel_key);
  // Right connection, wrong channel key: the proof must depend on both.
  Key other_key = local_capability(HandshakeKeys{k1, k2}, filled(0x44));
  // 31 matching bytes, which the length check has to refuse before any comparison.
  Bytes truncated(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    std::optional<Bytes> capability;
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", Bytes{}},
      {"one byte short", truncated},
      {"from another connection", Bytes(foreign.begin(), foreign.end())},
      {"for another channel key", Bytes(other_key.begin(), other_key.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = verify_remote_capability(c.capability, here, channel_key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid remote channel capability");
    EXPECT_EQ(r.error().kind(), ErrorKind::kPermissionDenied);
  }
}

TEST(MessageTextTest, OpenShowsShortKeyAndCapabilityLength) {
  Key key = counting();
  Open open{Bytes(key.begin(), key.end()), Bytes(32, 7)};
  // The key prints as its first three bytes and its last one, the capability only as a length, so
  // the proof itself stays out of the text. A missing capability prints as length 0, as the next
  // check shows.
  EXPECT_EQ(message_text(open),
            "Open(discovery_key: 000102..1f, capability <32>)");
  EXPECT_EQ(message_text(Open{Bytes(key.begin(), key.end()), std::nullopt}),
            "Open(discovery_key: 000102..1f, capability <0>)");
  // The absent signature prints as length 0, and nodes appear only as a count.
  EXPECT_EQ(message_text(Data{3, Bytes(10), {Node{}, Node{}}, std::nullopt}),
            "Data(index: 3, value <10>, signature <0>, nodes: 2)");
}

}  // namespace
}  // namespace karvelo::wire
