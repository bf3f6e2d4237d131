// The token's byte layout: writer, bounded reader, and the text form on top.
#include "token/token.h"

#include <algorithm>
#include <optional>
#include <span>

#include "token/base32.h"

namespace karvelo::token {
namespace {

// Appends the low `width` bytes of `v`, least significant first, and drops higher ones. Port 40000
// is 0x9c40, so width 2 appends 0x40, then 0x9c. `width` must not exceed 8, or the shift would
// pass the 64 bits of `v`.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes a 4-byte kind, then the octets in network order: 8 bytes for IPv4, 20 for IPv6. An IPv6
// scope id is not written.
void put_address(std::vector<std::uint8_t>& out, const asio::ip::address& a) {
  if (a.is_v4()) {
    put_le(out, kKindIpv4, 4);
    auto octets = a.to_v4().to_bytes();
    out.insert(out.end(), octets.begin(), octets.end());
  } else {
    put_le(out, kKindIpv6, 4);
    auto octets = a.to_v6().to_bytes();
    out.insert(out.end(), octets.begin(), octets.end());
  }
}

// A cursor over decoded bytes; every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  // Reads a little-endian number, the reverse of put_le; `width` is at most 8 for the same reason.
  std::optional<std::uint64_t> le(std::size_t width) {
    auto bytes = take(width);
    if (!bytes) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v |= std::uint64_t{(*bytes)[i]} << (8 * i);
    return v;
  }

  // Hands out a view into the caller's bytes, not a copy. The size check comes first because
  // first() and subspan() are undefined beyond the end; a failed take leaves the cursor where it
  // was.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    auto head = rest_.first(n);
    rest_ = rest_.subspan(n);
    return head;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

template <std::size_t N>
std::optional<std::array<unsigned char, N>> take_array(Reader& r) {
  auto bytes = r.take(N);
  if (!bytes) return std::nullopt;
  std::array<unsigned char, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Why a text is no token, under the one message every such failure has.
Error invalid_token(std::string why) {
  // The reason becomes the cause under the outer message, so chain() shows both while message()
  // stays "Invalid token".
  return Error::wrap("Invalid token",
                     Error(ErrorKind::kInvalidData, std::move(why)),
                     ErrorKind::kInvalidData);
}

Error cut_short() {
  return invalid_token(
      "it ends before its addresses, secret and port are complete (was it "
      "cut short?)");
}

Result<asio::ip::address> read_address(Reader& r, std::uint64_t index) {
  auto kind = r.le(4);
  if (!kind) return cut_short();
  if (*kind == kKindIpv4) {
    auto octets = take_array<4>(r);
    if (!octets) return cut_short();
    return asio::ip::address(asio::ip::address_v4(*octets));
  }
  if (*kind == kKindIpv6) {
    auto octets = take_array<16>(r);
    if (!octets) return cut_short();
    return asio::ip::address(asio::ip::address_v6(*octets));
  }
  // An unknown kind has no known length, so nothing after it could be located and reading stops.
  // `index` counts from 0, the message from 1.
  return invalid_token("its address " + std::to_string(index + 1) +
                       " is of kind " + std::to_string(*kind) +
                       ", neither IPv4 (0) nor IPv6 (1)");
}

Result<Token> read_token(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto count = r.le(8);
  if (!count) return cut_short();
  Token t;
  // The minimum is taken in 64 bits, before the cast: a claimed count of 2^64 - 1 reserves 4096
  // entries.
  t.addrs.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(*count, kMaxReservedAddrs)));
  // A count larger than the data holds ends at the first address that cannot be read.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto a = read_address(r, i);
    if (!a) return std::move(a).error();
    t.addrs.push_back(*a);
  }
  // When fewer than 32 bytes are left, the failed take consumes none, so the port read may still
  // succeed on them. Both results are therefore checked before either is used.
  auto secret = r.take(32);
  auto port = r.le(2);
  if (!secret || !port) return cut_short();
  t.secret = Secret<32>(secret->first<32>());
  t.port = static_cast<std::uint16_t>(*port);
  // Bytes left after the port are ignored, not refused.
  return t;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What is wrong with the character at `at` of `text`, which the text form
// does not use. The text is never echoed: it holds the secret.
Error refused_character(std::string_view text, std::size_t at) {
  const char c = text[at];
  const std::string place = "character " + std::to_string(at + 1) + " of " +
                            std::to_string(text.size());
  if (is_blank(c)) {
    // `at` is the first refused character, so a blank counts as outside the token if only blanks
    // precede it or only blanks follow it. For "  abc" the range before index 0 is empty, which
    // all_of accepts.
    const bool edge = std::all_of(text.begin(), text.begin() + at, is_blank) ||
                      std::all_of(text.begin() + at, text.end(), is_blank);
    if (edge) {
      return invalid_token(place +
                           " is a blank or a line end before or after the "
                           "token: pass the token text alone");
    }
    return invalid_token(place +
                         " is a blank or a line end inside the token: pass "
                         "it as one word");
  }
  const auto byte = static_cast<unsigned char>(c);
  // Only printable ASCII is quoted; control characters and single bytes of a multi-byte character
  // are reported by place alone.
  if (byte >= 0x21 && byte < 0x7f) {
    return invalid_token(place + ", \"" + std::string(1, c) +
                         "\", is not one a token uses (digits and letters "
                         "other than u)");
  }
  return invalid_token(place + " is not a digit or a letter a token uses");
}

}  // namespace

std::vector<std::uint8_t> token_bytes(const Token& token) {
  std::vector<std::uint8_t> out;
  // An upper bound: 20 is the larger address size and 34 is the secret plus the port. The buffer
  // thus never reallocates, which would leave a copy of the secret in freed memory.
  out.reserve(8 + 20 * token.addrs.size() + 34);
  put_le(out, token.addrs.size(), 8);
  for (const auto& a : token.addrs) put_address(out, a);
  out.insert(out.end(), token.secret.data(), token.secret.data() + 32);
  put_le(out, token.port, 2);
  return out;
}

std::string Token::encode() const {
  auto bytes = token_bytes(*this);
  std::string text = base32_encode(bytes);
  // Wipes the raw layout; the returned text still carries the secret.
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

Result<Token> Token::decode(std::string_view text) {
  auto bytes = base32_decode(text);
  if (!bytes) {
    // base32_decode refuses a text only for one of its characters.
    return refused_character(text, first_refused(text).value_or(0));
  }
  // read_token works on views into `bytes`, so the wipe has to wait until it has returned. It runs
  // for a failed read too.
  auto token = read_token(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return token;
}

}  // namespace karvelo::token
