// Tests of the handshake payload codec.
#include "wire/noise_payload.h"

#include <gtest/gtest.h>

namespace karvelo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(NoisePayloadTest, EncodesKeyLengthAndNonce) {
  std::array<std::uint8_t, 24> nonce;
  // Each byte equals its index, so a shifted or swapped nonce byte would show in the comparison.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = i;
  auto payload = encode_noise_payload(nonce);
  EXPECT_EQ(payload[0], 0x0a);
  EXPECT_EQ(payload[1], 0x18);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), payload.begin() + 2));
  Result<Bytes> back = decode_noise_payload(payload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Bytes(nonce.begin(), nonce.end()));
}

TEST(NoisePayloadTest, DecodingFollowsFieldRules) {
  struct Case {
    // In "last one wins", 0a 01 07 first sets the nonce to {7}, then 0a 02 08 09 replaces it with
    // {8, 9}. In "unknown field skipped", 10 05 is field 2 holding the varint 5.
    const char* name;
    Bytes payload;
    Bytes nonce;
  } cases[] = {
      {"missing nonce", {}, {}},
      {"last one wins", {0x0a, 0x01, 0x07, 0x0a, 0x02, 0x08, 0x09}, {8, 9}},
      {"unknown field skipped", {0x10, 0x05, 0x0a, 0x01, 0x03}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> r = decode_noise_payload(c.payload);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.nonce);
  }
  // The length byte 0x18 promises 24 bytes but one follows, so decoding must fail rather than
  // return a short nonce.
  Result<Bytes> bad = decode_noise_payload(Bytes{0x0a, 0x18, 0x01});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to decode Protobuf message: NoisePayload.nonce: buffer "
            "underflow");
}

}  // namespace
}  // namespace karvelo::wire
