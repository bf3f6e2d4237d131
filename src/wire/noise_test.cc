// Tests of the Noise XX handshake: public test vectors and our own
// empty-prologue vector (tests/data/noise) replayed byte for byte in both
// roles, including the traffic keys and the transport messages under them;
// every error the handshake reports; and fresh random handshakes.
#include "wire/noise.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace karvelo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bad hex is reported as a test failure through EXPECT, not by a return value, since ASSERT cannot
// be used in a function that returns one. An absent JSON key arrives here as empty text and
// becomes an empty byte string.
Bytes from_hex(const std::string& hex) {
  if (hex.empty()) return {};
  Bytes out(hex.size() / 2);
  size_t length = 0;
  // With no end pointer given, libsodium fails unless it parses the whole string, so an odd digit
  // count or a stray character is caught here.
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(),
                           nullptr, &length, nullptr),
            0)
      << hex;
  EXPECT_EQ(length, out.size()) << hex;
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte, which pop_back() then
  // removes.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

// ---- A minimal JSON reader: objects, arrays and escape-free strings, which
// is all the vector files hold. ----

struct Json {
  // Which of the three members is filled depends on the kind of value read. No kind is stored, so
  // an empty string, array and object look alike.
  std::string text;                                     // a string value
  std::vector<Json> items;                              // an array
  std::map<std::string, std::unique_ptr<Json>> fields;  // an object

  const Json& at(const std::string& key) const {
    // One shared empty value stands for any absent key, so lookups can be chained and a missing
    // field reads as empty text or an empty list. Use has() where absence must be told from
    // emptiness.
    static const Json kMissing;
    auto it = fields.find(key);
    return it == fields.end() ? kMissing : *it->second;
  }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
};

// A recursive-descent reader over one string. Errors are not thrown: failed_ is set and the nested
// calls unwind, so a caller must check failed() before relying on the result.
class JsonReader {
 public:
  explicit JsonReader(std::string input) : in_(std::move(input)) {}

  Json parse_value() {
    Json value;
    skip_space();
    if (pos_ >= in_.size()) return fail();
    char c = in_[pos_];
    if (c == '"') {
      value.text = parse_string();
    } else if (c == '[') {
      ++pos_;
      // At the end of input consume() sets failed_ and returns false, so the body runs once more,
      // parse_value() fails at once and the check below leaves the loop.
      while (!consume(']')) {
        value.items.push_back(parse_value());
        // The comma is optional here, and one before the closing bracket is accepted too: this
        // reads known data files and does not validate JSON.
        consume(',');
        if (failed_) return value;
      }
    } else if (c == '{') {
      ++pos_;
      while (!consume('}')) {
        skip_space();
        // A key without an opening quote comes back empty with nothing consumed, and the colon
        // check that follows then rejects the object.
        std::string key = parse_string();
        if (!consume(':')) return fail();
        value.fields[key] = std::make_unique<Json>(parse_value());
        consume(',');
        if (failed_) return value;
      }
    } else {
      return fail();
    }
    return value;
  }
  bool failed() const { return failed_; }

 private:
  Json fail() {
    failed_ = true;
    // Jumping to the end leaves nothing for the enclosing calls to consume, so they stop too
    // instead of resuming in the middle of bad input.
    pos_ = in_.size();
    return Json{};
  }
  void skip_space() {
    while (pos_ < in_.size() &&
           std::isspace(static_cast<unsigned char>(in_[pos_])))
      ++pos_;
  }
  bool consume(char c) {
    skip_space();
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    if (pos_ >= in_.size()) failed_ = true;  // ends the loops above
    return false;
  }
  std::string parse_string() {
    if (!consume('"')) return {};
    // The string ends at the next quote, whatever stands before it, which is right only because
    // the files hold no escapes.
    size_t end = in_.find('"', pos_);
    if (end == std::string::npos) {
      fail();
      return {};
    }
    std::string out = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }

  std::string in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// ---- The vectors ----

struct Message {
  Bytes payload;
  Bytes ciphertext;
};

struct Vector {
  std::string name;
  Bytes init_prologue, init_static, init_ephemeral;
  Bytes resp_prologue, resp_static, resp_ephemeral;
  // Unset when the file gives no hash; check_vector then compares just the two roles with each
  // other.
  std::optional<Bytes> handshake_hash;
  std::vector<Message> messages;
  Bytes k1, k2;  // split keys
};

// Traffic keys of the public vectors (they are not part of those files),
// computed independently and confirmed by the transport messages.
struct KnownSplit {
  const char* k1;
  const char* k2;
};
// Matched to the vectors by position: entry 0 belongs to the first vector in the public file.
// Reordering that file means reordering this table.
constexpr KnownSplit kPublicSplits[] = {
    {"3acb28e9f096f552129371df67cafa4d4693bec67d288a9b5bf7311649790514",
     "c3afbe61fd5761493bc55a143def98f3c8e12991c8371b0916351bc841727f89"},
    {"ca0cd0c2321cf0dfc3eda4c7cd0465513f4e746a69e80fd5dd99dc41aaa7a2cd",
     "fca38a9086d7ed09145852108d2f9d6e5e68dc06db0363387e2bce60f64b87a0"},
    {"3acb28e9f096f552129371df67cafa4d4693bec67d288a9b5bf7311649790514",
     "c3afbe61fd5761493bc55a143def98f3c8e12991c8371b0916351bc841727f89"},
};

constexpr char kPublicFile[] = "noise_xx_25519_chachapoly_blake2b.json";
constexpr char kDerivedFile[] =
    "noise_xx_25519_chachapoly_blake2b.derived-empty-prologue.json";

// A file that cannot be opened gives empty text, which the reader reports as failed, and the
// result is an empty list. Callers therefore check the count before looping, or a test over no
// vectors would pass.
std::vector<Vector> load_vectors(const std::string& file) {
  std::ifstream in(std::string(KARVELO_SOURCE_DIR) + "/tests/data/noise/" +
                   file);
  std::stringstream text;
  text << in.rdbuf();
  JsonReader reader(text.str());
  Json root = reader.parse_value();
  EXPECT_FALSE(reader.failed()) << file;
  std::vector<Vector> out;
  for (const Json& v : root.at("vectors").items) {
    Vector vector;
    vector.name = file + " #" + std::to_string(out.size());
    // The protocol name may stand under either of two keys. Checking it ensures the vector is for
    // the handshake under test.
    EXPECT_EQ(v.has("name") ? v.at("name").text : v.at("protocol_name").text,
              kNoiseProtocolName);
    vector.init_prologue = from_hex(v.at("init_prologue").text);
    vector.init_static = from_hex(v.at("init_static").text);
    vector.init_ephemeral = from_hex(v.at("init_ephemeral").text);
    vector.resp_prologue = from_hex(v.at("resp_prologue").text);
    vector.resp_static = from_hex(v.at("resp_static").text);
    vector.resp_ephemeral = from_hex(v.at("resp_ephemeral").text);
    if (v.has("handshake_hash")) {
      vector.handshake_hash = from_hex(v.at("handshake_hash").text);
    }
    for (const Json& m : v.at("messages").items) {
      vector.messages.push_back(
          {from_hex(m.at("payload").text), from_hex(m.at("ciphertext").text)});
    }
    // Split keys in the file take precedence over the table. A vector with neither keeps k1 empty,
    // which check_vector refuses.
    if (v.has("split_k1_initiator_to_responder")) {
      vector.k1 = from_hex(v.at("split_k1_initiator_to_responder").text);
      vector.k2 = from_hex(v.at("split_k2_responder_to_initiator").text);
    } else if (out.size() < std::size(kPublicSplits)) {
      vector.k1 = from_hex(kPublicSplits[out.size()].k1);
      vector.k2 = from_hex(kPublicSplits[out.size()].k2);
    }
    out.push_back(std::move(vector));
  }
  return out;
}

// The result is a view into the argument, so the bytes must outlive its use.
std::span<const std::uint8_t, 32> key32(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), 32u);
  return std::span<const std::uint8_t, 32>(bytes.data(), 32);
}

struct Pair {
  NoiseHandshake initiator;
  NoiseHandshake responder;
};

// Fixing the ephemeral keys as well as the static ones makes each message reproducible, which is
// what allows a byte-for-byte comparison with the vector.
Pair make_pair(const Vector& v) {
  auto initiator = NoiseHandshake::create_for_test(
      true, key32(v.init_static), key32(v.init_ephemeral), v.init_prologue);
  auto responder = NoiseHandshake::create_for_test(
      false, key32(v.resp_static), key32(v.resp_ephemeral), v.resp_prologue);
  EXPECT_TRUE(initiator.ok() && responder.ok());
  return Pair{std::move(initiator).value(), std::move(responder).value()};
}

// The vectors hold private static keys, while a handshake reveals the peer's public one, so the
// expected value is derived here.
Bytes public_key(const Bytes& private_key) {
  Bytes out(32);
  crypto_scalarmult_base(out.data(), private_key.data());
  return out;
}

// Checks one vector: the three handshake messages in both roles, then the
// transport messages under the split keys.
void check_vector(const Vector& v) {
  ASSERT_GE(v.messages.size(), 3u);
  Pair pair = make_pair(v);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("handshake message " + std::to_string(i + 1));
    // The initiator writes messages 1 and 3 (i = 0 and 2), the responder message 2 (i = 1).
    NoiseHandshake& writer = i % 2 == 0 ? pair.initiator : pair.responder;
    NoiseHandshake& reader = i % 2 == 0 ? pair.responder : pair.initiator;
    auto written = writer.write_message(v.messages[i].payload);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(to_hex(*written), to_hex(v.messages[i].ciphertext));
    // The reader gets the vector's ciphertext, not the bytes just written, so reading is tested
    // independently of writing.
    auto read = reader.read_message(v.messages[i].ciphertext);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(to_hex(*read), to_hex(v.messages[i].payload));
  }
  ASSERT_TRUE(pair.initiator.is_complete());
  ASSERT_TRUE(pair.responder.is_complete());
  EXPECT_EQ(to_hex(pair.initiator.remote_static()),
            to_hex(public_key(v.resp_static)));
  EXPECT_EQ(to_hex(pair.responder.remote_static()),
            to_hex(public_key(v.init_static)));
  EXPECT_EQ(pair.initiator.handshake_hash(), pair.responder.handshake_hash());
  if (v.handshake_hash) {
    EXPECT_EQ(to_hex(pair.initiator.handshake_hash()),
              to_hex(*v.handshake_hash));
  }

  SplitKeys initiator_keys = pair.initiator.split();
  SplitKeys responder_keys = pair.responder.split();
  // Without this stop, a vector with no known keys would show up as a confusing key mismatch.
  ASSERT_FALSE(v.k1.empty());
  EXPECT_EQ(to_hex(initiator_keys.k1.span()), to_hex(v.k1));
  EXPECT_EQ(to_hex(initiator_keys.k2.span()), to_hex(v.k2));
  EXPECT_TRUE(initiator_keys.k1 == responder_keys.k1);
  EXPECT_TRUE(initiator_keys.k2 == responder_keys.k2);

  // Transport: even messages initiator -> responder under k1, odd ones the
  // other way under k2, each direction counting its nonces from zero.
  NoiseCipherState to_responder;
  NoiseCipherState to_initiator;
  to_responder.initialize_key(initiator_keys.k1.span());
  to_initiator.initialize_key(initiator_keys.k2.span());
  for (size_t i = 3; i < v.messages.size(); ++i) {
    SCOPED_TRACE("transport message " + std::to_string(i + 1));
    // With i = 3 the first transport message goes to the initiator under k2 with nonce 0, i = 4 to
    // the responder under k1 with nonce 0, and i = 5 to the initiator with nonce 1. A single
    // shared cipher state would use the wrong key or nonce.
    NoiseCipherState& cipher = i % 2 == 0 ? to_responder : to_initiator;
    auto plain = cipher.decrypt_with_ad({}, v.messages[i].ciphertext);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(to_hex(*plain), to_hex(v.messages[i].payload));
  }
}

TEST(NoiseTest, ReplaysEveryPublicVector) {
  auto vectors = load_vectors(kPublicFile);
  ASSERT_EQ(vectors.size(), 3u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    check_vector(v);
  }
}

TEST(NoiseTest, ReplaysTheEmptyPrologueVectorWithItsMessageSizes) {
  auto vectors = load_vectors(kDerivedFile);
  ASSERT_EQ(vectors.size(), 1u);
  const Vector& v = vectors[0];
  EXPECT_TRUE(v.init_prologue.empty());
  check_vector(v);
  // The payload is 26 bytes. Message 1 is a 32-byte key plus the clear payload: 32 + 26 = 58.
  // Message 2 adds an encrypted static key and a 16-byte tag after each encrypted part: 32 + 48 +
  // 42 = 122. Message 3 has no ephemeral key: 48 + 42 = 90.
  EXPECT_EQ(v.messages[0].ciphertext.size(), 58u);
  EXPECT_EQ(v.messages[1].ciphertext.size(), 122u);
  EXPECT_EQ(v.messages[2].ciphertext.size(), 90u);
}

// ---- Errors ----

// A pair from the empty-prologue vector, and its three messages.
struct Fixture {
  // Must stay declared before pair, whose initializer reads it. The accessors below return
  // references into it, so they are valid as long as the fixture lives.
  Vector v = load_vectors(kDerivedFile).at(0);
  Pair pair = make_pair(v);
  const Bytes& message(size_t i) const { return v.messages[i].ciphertext; }
  const Bytes& payload(size_t i) const { return v.messages[i].payload; }
};

void expect_error(const Result<Bytes>& r, const std::string& text) {
  // The ASSERT leaves this helper but not the calling test, which goes on with its next step.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), text);
}

TEST(NoiseTest, TamperedMessageTwoFailsToDecrypt) {
  struct Case {
    const char* name;
    // Message 2 holds the ephemeral key in bytes 0-31, the encrypted static key in 32-63, its tag
    // in 64-79, the payload in 80-105 and the payload tag in 106-121. The offsets hit each part
    // once.
    size_t offset;
  };
  const Case cases[] = {
      {"ephemeral key", 0},  // changes ee, so the static key's tag fails
      {"encrypted static key", 40}, {"static key tag", 70}, {"payload", 90},
      {"payload tag", 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed read uses the handshake up, so each case needs a new pair.
    Fixture f;
    ASSERT_TRUE(f.pair.initiator.write_message(f.payload(0)).ok());
    Bytes tampered = f.message(1);
    tampered[c.offset] ^= 0x01;
    expect_error(f.pair.initiator.read_message(tampered), "decrypt error");
    EXPECT_FALSE(f.pair.initiator.is_complete());
    // The handshake is lost: even the genuine message is refused now.
    expect_error(f.pair.initiator.read_message(f.message(1)), "input error");
  }
}

TEST(NoiseTest, TruncatedMessagesAreRefused) {
  // Shorter than its keys and tags: input error; long enough but cut into
  // the payload: the tag no longer matches.
  const size_t fixed_part[] = {32, 96, 64};
  for (size_t m = 0; m < 3; ++m) {
    for (size_t length = 0; length < Fixture().message(m).size(); ++length) {
      SCOPED_TRACE("message " + std::to_string(m + 1) + " cut to " +
                   std::to_string(length));
      Fixture f;
      // Brings both roles to the point where message m is due. The fixed keys make the vector's
      // messages interchangeable with the ones written here.
      for (size_t i = 0; i < m; ++i) {
        NoiseHandshake& writer =
            i % 2 == 0 ? f.pair.initiator : f.pair.responder;
        NoiseHandshake& reader =
            i % 2 == 0 ? f.pair.responder : f.pair.initiator;
        ASSERT_TRUE(writer.write_message(f.payload(i)).ok());
        ASSERT_TRUE(reader.read_message(f.message(i)).ok());
      }
      NoiseHandshake& reader = m % 2 == 0 ? f.pair.responder : f.pair.initiator;
      auto r = reader.read_message(std::span(f.message(m)).first(length));
      // The minimum is what remains with an empty payload: 32 for message 1's key, 32 + 48 + 16 =
      // 96 for message 2 and 48 + 16 = 64 for message 3. So message 2 cut to 95 bytes is an input
      // error, and cut to 96 a decrypt error.
      if (length < fixed_part[m]) {
        expect_error(r, "input error");
      } else if (m == 0) {
        // Message 1 has no tag: any longer prefix is a valid, shorter payload.
        EXPECT_TRUE(r.ok());
      } else {
        expect_error(r, "decrypt error");
      }
    }
  }
}

TEST(NoiseTest, LowOrderEphemeralKeyIsRefused) {
  {
    SCOPED_TRACE("responder meets an all-zero initiator key at ee");
    Fixture f;
    Bytes message = f.message(0);
    std::fill_n(message.begin(), 32, 0);
    // Reading message 1 succeeds because it involves no key agreement yet; the ee step comes when
    // the responder writes message 2, and the error appears there.
    ASSERT_TRUE(f.pair.responder.read_message(message).ok());
    expect_error(f.pair.responder.write_message(f.payload(1)),
                 "diffie-hellman error");
  }
  {
    SCOPED_TRACE("initiator meets an all-zero responder key at ee");
    Fixture f;
    ASSERT_TRUE(f.pair.initiator.write_message(f.payload(0)).ok());
    Bytes message = f.message(1);
    std::fill_n(message.begin(), 32, 0);
    // The initiator computes ee before it decrypts the static key, so this error is reported
    // rather than a decrypt error.
    expect_error(f.pair.initiator.read_message(message),
                 "diffie-hellman error");
  }
}

TEST(NoiseTest, CallsOutOfTurnAreInputErrors) {
  Fixture f;
  // The initiator has to write first and the responder to read first, so both opening calls are
  // refused.
  expect_error(f.pair.initiator.read_message(f.message(0)), "input error");
  expect_error(f.pair.responder.write_message(f.payload(1)), "input error");
  // Refusing a call out of turn does not disturb the handshake.
  ASSERT_TRUE(f.pair.initiator.write_message(f.payload(0)).ok());
  // Having written message 1, the initiator must read before it may write again; two lines on, the
  // responder is likewise held to writing message 2 before another read.
  expect_error(f.pair.initiator.write_message(f.payload(2)), "input error");
  ASSERT_TRUE(f.pair.responder.read_message(f.message(0)).ok());
  expect_error(f.pair.responder.read_message(f.message(2)), "input error");
  ASSERT_TRUE(f.pair.responder.write_message(f.payload(1)).ok());
  ASSERT_TRUE(f.pair.initiator.read_message(f.message(1)).ok());
  ASSERT_TRUE(f.pair.initiator.write_message(f.payload(2)).ok());
  ASSERT_TRUE(f.pair.responder.read_message(f.message(2)).ok());
  ASSERT_TRUE(f.pair.initiator.is_complete());
  ASSERT_TRUE(f.pair.responder.is_complete());
  // Nothing follows a complete handshake.
  expect_error(f.pair.initiator.write_message({}), "input error");
  expect_error(f.pair.responder.read_message(f.message(2)), "input error");
}

TEST(NoiseTest, OversizedMessagesAreInputErrors) {
  Fixture f;
  // Message 1 adds a 32-byte key to its payload, so this one would come to kNoiseMaxMessageSize +
  // 1, one byte over the limit.
  Bytes big(kNoiseMaxMessageSize - 31, 0);
  expect_error(f.pair.initiator.write_message(big), "input error");
  // Succeeds on the same object, which shows that the refused oversized write did not use up the
  // turn.
  ASSERT_TRUE(f.pair.initiator.write_message(f.payload(0)).ok());
  Bytes message(kNoiseMaxMessageSize + 1, 0);
  expect_error(f.pair.responder.read_message(message), "input error");
}

TEST(NoiseTest, RemoteStaticIsEmptyUntilLearnt) {
  Fixture f;
  EXPECT_TRUE(f.pair.initiator.remote_static().empty());
  ASSERT_TRUE(f.pair.initiator.write_message(f.payload(0)).ok());
  ASSERT_TRUE(f.pair.initiator.read_message(f.message(1)).ok());
  // Message 2 carries the responder's static key, so the initiator knows it while its own message
  // 3 is still to be written. A known remote key is thus no sign of a complete handshake.
  EXPECT_EQ(f.pair.initiator.remote_static().size(), 32u);
  EXPECT_FALSE(f.pair.initiator.is_complete());
}

// ---- Fresh keys ----

TEST(NoiseTest, FreshHandshakesAgreeOnKeysAndDifferFromEachOther) {
  std::vector<Bytes> k1s;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto initiator = NoiseHandshake::create(true);
    auto responder = NoiseHandshake::create(false);
    ASSERT_TRUE(initiator.ok() && responder.ok());
    // The same 26-byte length as an encoded handshake payload, so the message sizes below match
    // those of the replayed vector. The content is arbitrary, as the handshake does not interpret
    // it.
    const Bytes payload(26, 0x5a);
    auto m1 = initiator->write_message(payload);
    ASSERT_TRUE(m1.ok());
    ASSERT_TRUE(responder->read_message(*m1).ok());
    auto m2 = responder->write_message(payload);
    ASSERT_TRUE(m2.ok());
    ASSERT_TRUE(initiator->read_message(*m2).ok());
    auto m3 = initiator->write_message(payload);
    ASSERT_TRUE(m3.ok());
    auto read = responder->read_message(*m3);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, payload);
    EXPECT_EQ(m1->size(), 58u);
    EXPECT_EQ(m2->size(), 122u);
    EXPECT_EQ(m3->size(), 90u);
    ASSERT_TRUE(initiator->is_complete() && responder->is_complete());
    SplitKeys a = initiator->split();
    SplitKeys b = responder->split();
    EXPECT_TRUE(a.k1 == b.k1);
    EXPECT_TRUE(a.k2 == b.k2);
    // Each direction has its own key; both directions count nonces from zero, so a shared key
    // would repeat key and nonce pairs.
    EXPECT_FALSE(a.k1 == a.k2);
    EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
    // Copied out because the split keys go out of scope with each run.
    k1s.emplace_back(a.k1.span().begin(), a.k1.span().end());
  }
  // Both runs use the same payload and roles, so differing keys must come from the fresh key
  // pairs.
  EXPECT_NE(k1s[0], k1s[1]);
}

}  // namespace
}  // namespace karvelo::wire
