/*
 * Checks the token's byte layout and text form from both sides: known tokens are encoded and
 * compared with fixed sizes and bytes, and good, altered or broken texts are decoded. Most cases
 * start from a token with one IPv4 address, whose 50 bytes fill exactly 80 characters, so that
 * offsets and character positions can be written out as numbers. Broken layouts are made by
 * patching the output of token_bytes and encoding it again, which gets them past the character
 * check and into the byte reader. Failures are compared by their message chain, so changing the
 * wording of an error means changing it here as well.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token/base32.h"

namespace karvelo::token {
namespace {

using asio::ip::make_address;

Token make_token(std::vector<asio::ip::address> addrs, std::uint16_t port) {
  Token t;
  t.addrs = std::move(addrs);
  // Gives 1, 8, 15 and so on up to 218: every value fits a byte and no two are equal, so a shifted
  // or swapped secret byte shows up in a comparison.
  for (std::size_t i = 0; i < 32; ++i)
    t.secret.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  t.port = port;
  return t;
}

Token one_v4() { return make_token({make_address("192.168.1.20")}, 40000); }

// A text built from raw layout bytes, for hand-made (possibly broken) tokens.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return base32_encode(bytes);
}

TEST(Base32Test, EncodesWithoutPaddingInLowerCase) {
  const std::string abc = "abc";
  std::vector<std::uint8_t> bytes(abc.begin(), abc.end());
  // The 24 bits split into 12, 5, 17, 6 and a last group of four bits, 0011, which is filled with
  // a zero on the right to 6.
  EXPECT_EQ(base32_encode(bytes), "c5h66");
}

TEST(TokenTest, LayoutOfOneIpv4Address) {
  auto bytes = token_bytes(one_v4());
  // 8 bytes of count, 4 of kind, 4 of address, 32 of secret and 2 of port.
  ASSERT_EQ(bytes.size(), 50u);
  std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 16);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0xc0, 0xa8, 0x01, 0x14}));
  // The secret starts right after the 16 bytes of count and address; its first byte is 0 * 7 + 1.
  EXPECT_EQ(bytes[16], 1);
  // Port 40000 is 0x9c40, low byte first.
  EXPECT_EQ(bytes[48], 0x40);
  EXPECT_EQ(bytes[49], 0x9c);
}

TEST(TokenTest, SizesAndRoundTrips) {
  struct Case {
    const char* name;
    std::vector<asio::ip::address> addrs;
    // `chars` is `bytes` * 8 / 5 rounded up: 42 bytes are 336 bits, which need 68 characters.
    std::size_t bytes, chars;
  } cases[] = {
      {"no address", {}, 42, 68},
      {"one IPv4", {make_address("192.168.1.20")}, 50, 80},
      {"two IPv4 in order",
       {make_address("10.0.0.2"), make_address("10.0.0.1")},
       58,
       93},
      {"one IPv6", {make_address("fe80::1:2")}, 62, 100},
      {"mixed",
       {make_address("2001:db8::7"), make_address("172.16.0.9")},
       70,
       112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Token t = make_token(c.addrs, 65535);
    EXPECT_EQ(token_bytes(t).size(), c.bytes);
    std::string text = t.encode();
    EXPECT_EQ(text.size(), c.chars);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"),
              std::string::npos);
    auto back = Token::decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
}

TEST(TokenTest, DecodeFoldsCaseAndReadsOIL) {
  Token t = one_v4();
  std::string text = t.encode();
  std::string upper, mixed, oil;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    upper += static_cast<char>(std::toupper(c));
    mixed += i % 2 ? static_cast<char>(std::toupper(c)) : c;
    oil += c == '0' ? (i % 2 ? 'o' : 'O') : c == '1' ? "iIlL"[i % 4] : c;
  }
  ASSERT_NE(oil, text);  // the text has zeros and ones to replace
  for (const auto& variant : {upper, mixed, oil}) {
    SCOPED_TRACE(variant);
    auto back = Token::decode(variant);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
}

TEST(TokenTest, DecodeIgnoresTrailingCharacters) {
  Token t = one_v4();
  // The 80 characters end on a byte boundary, so a tail cannot disturb the token's own bytes. "0"
  // adds 5 bits, too few for a byte, and the decoder drops them; "zzzzzzzz" adds five whole bytes,
  // which the reader leaves unread after the port.
  for (std::string tail :
       {"0", "z", "zzzzzzz", "zzzzzzzz", "0123456789abcdefg"}) {
    SCOPED_TRACE(tail);
    auto back = Token::decode(t.encode() + tail);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
}

TEST(TokenTest, DecodeRejectsInvalidTextsSayingWhy) {
  const std::string good = one_v4().encode();
  // The positions and lengths in the expected messages below rest on this size.
  ASSERT_EQ(good.size(), 80u);
  const std::string short_text =
      "Invalid token: it ends before its addresses, secret and port are "
      "complete (was it cut short?)";
  const std::string outside =
      " is a blank or a line end before or after "
      "the token: pass the token text alone";
  // `chain` is the whole expected message, cause included. One character short leaves 79 * 5 = 395
  // bits, or 49 bytes, so the port lacks its second byte.
  struct Case {
    const char* name;
    std::string text;
    std::string chain;
  } cases[] = {
      {"empty", "", short_text},
      {"one character short", good.substr(0, good.size() - 1), short_text},
      {"letter u", good.substr(0, 40) + "u" + good.substr(41),
       "Invalid token: character 41 of 80, \"u\", is not one a token uses "
       "(digits and letters other than u)"},
      {"upper U", good.substr(0, 40) + "U" + good.substr(41),
       "Invalid token: character 41 of 80, \"U\", is not one a token uses "
       "(digits and letters other than u)"},
      {"pad", good + "=",
       "Invalid token: character 81 of 81, \"=\", is not one a token uses "
       "(digits and letters other than u)"},
      {"hyphen", good.substr(0, 8) + "-" + good.substr(8),
       "Invalid token: character 9 of 81, \"-\", is not one a token uses "
       "(digits and letters other than u)"},
      {"blank inside", good.substr(0, 8) + " " + good.substr(8),
       "Invalid token: character 9 of 81 is a blank or a line end inside "
       "the token: pass it as one word"},
      {"line end after", good + "\n",
       "Invalid token: character 81 of 81" + outside},
      {"blanks before", "  " + good,
       "Invalid token: character 1 of 82" + outside},
      {"carriage return and line end after", good + "\r\n",
       "Invalid token: character 81 of 82" + outside},
      {"non-ASCII whose upper case is I",
       good.substr(0, 8) + "\xc4\xb1" + good.substr(9),
       "Invalid token: character 9 of 81 is not a digit or a letter a token "
       "uses"},
      {"latin-1 byte", good + "\xe9",
       "Invalid token: character 81 of 81 is not a digit or a letter a token "
       "uses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Token::decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
    // The message never repeats the text, which holds the secret.
    if (c.text.size() > 8) {
      // A single refused character may be quoted, so the search is for the first eight together.
      // The size condition also keeps out the empty text, which find would report at position 0.
      EXPECT_EQ(r.error().chain().find(c.text.substr(0, 8)), std::string::npos);
    }
  }
}

TEST(TokenTest, EveryTruncatedPrefixFails) {
  for (const Token& t :
       {one_v4(), make_token({}, 1), make_token({make_address("::1")}, 2)}) {
    std::string text = t.encode();
    // Even the longest prefix must fail: the encoder uses no more characters than the bits need,
    // so losing the last one loses a byte. For 42 bytes, 67 characters hold 335 bits, which is 41
    // bytes.
    for (std::size_t n = 0; n < text.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_FALSE(Token::decode(text.substr(0, n)).ok());
    }
  }
}

TEST(TokenTest, DecodeRejectsAddressKindTwo) {
  auto bytes = token_bytes(one_v4());
  // Byte 8, after the count, is the low byte of the first address's kind.
  bytes[8] = 2;
  auto r = Token::decode(text_of(bytes));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(),
            "Invalid token: its address 1 is of kind 2, neither IPv4 (0) nor "
            "IPv6 (1)");
}

TEST(TokenTest, HugeCountFailsWithoutReservingForIt) {
  auto bytes = token_bytes(one_v4());
  for (int i = 0; i < 8; ++i) bytes[i] = 0xff;  // 2^64 - 1 addresses claimed
  auto r = Token::decode(text_of(bytes));
  ASSERT_FALSE(r.ok());
  // The first address still reads well; then the secret's bytes 1, 8, 15 and 22 are taken for the
  // kind of a second one and refused. The cause is thus an unknown kind, not a short text, and
  // only the outer message is compared.
  EXPECT_EQ(r.error().message(), "Invalid token");
}

}  // namespace
}  // namespace karvelo::token
