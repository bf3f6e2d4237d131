// Tests of the handshake payload codec.
#include "wire/noise_payload.h"

#include <gtest/gtest.h>

namespace karvelo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

// Bytes 0 to 23, all different, so that a shifted or reordered copy fails the comparison.
std::array<std::uint8_t, 24> counting_nonce() {
  std::array<std::uint8_t, 24> nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = i;
  return nonce;
}

TEST(NoisePayloadTest, EncodesKeyLengthAndNonce) {
  auto nonce = counting_nonce();
  Bytes payload = encode_noise_payload(nonce);
  ASSERT_EQ(payload.size(), kNoisePayloadSize);
  EXPECT_EQ(payload[0], 0x0a);
  EXPECT_EQ(payload[1], 0x18);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), payload.begin() + 2));
  Result<NoisePayload> back = decode_noise_payload(payload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->nonce, Bytes(nonce.begin(), nonce.end()));
  EXPECT_TRUE(back->features.empty());
}

// The features follow the nonce as field 2, so that a reader of the nonce
// alone finds it where it always was and skips the rest.
TEST(NoisePayloadTest, FeaturesFollowTheNonceAsFieldTwo) {
  auto nonce = counting_nonce();
  Bytes payload = encode_noise_payload(nonce, {"karvelo-verify", "x"});
  Bytes tail(payload.begin() + kNoisePayloadSize, payload.end());
  // 0x12 is field 2 with the length-delimited wire type (2 << 3 | 2); 14 is the length of
  // "karvelo-verify".
  Bytes expected{0x12, 14};
  for (char c : std::string("karvelo-verify")) expected.push_back(c);
  expected.insert(expected.end(), {0x12, 1, 'x'});
  EXPECT_EQ(tail, expected);
  Result<NoisePayload> back = decode_noise_payload(payload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->nonce, Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(back->features, (Names{"karvelo-verify", "x"}));
}

TEST(NoisePayloadTest, DecodingFollowsFieldRules) {
  // The payloads are written by hand, so the decoder is checked apart from the encoder. In "last
  // one wins" the nonce is first {7}, then {8, 9}; appending instead of replacing would give {7,
  // 8, 9}. In "unknown field skipped", 0x18 is field 3 as a varint with value 5, and the nonce
  // behind it must still be found.
  struct Case {
    const char* name;
    Bytes payload;
    Bytes nonce;
    Names features;
  } cases[] = {
      {"missing nonce", {}, {}, {}},
      {"last one wins", {0x0a, 0x01, 0x07, 0x0a, 0x02, 0x08, 0x09}, {8, 9}, {}},
      {"unknown field skipped", {0x18, 0x05, 0x0a, 0x01, 0x03}, {3}, {}},
      {"feature before the nonce",
       {0x12, 0x01, 'a', 0x0a, 0x01, 0x03},
       {3},
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NoisePayload> r = decode_noise_payload(c.payload);
    // A failed assertion leaves the whole test, so later cases do not run; the trace names the
    // case that failed.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->nonce, c.nonce);
    EXPECT_EQ(r->features, c.features);
  }
  // The length byte announces 24 bytes but one follows. The message must name the field being
  // read.
  Result<NoisePayload> bad = decode_noise_payload(Bytes{0x0a, 0x18, 0x01});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to decode Protobuf message: NoisePayload.nonce: buffer "
            "underflow");
  // The same cut inside a feature: 5 bytes announced, one present. The error must name `features`,
  // not `nonce`.
  Result<NoisePayload> cut = decode_noise_payload(Bytes{0x12, 0x05, 'a'});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(),
            "failed to decode Protobuf message: NoisePayload.features: buffer "
            "underflow");
}

}  // namespace
}  // namespace karvelo::wire
