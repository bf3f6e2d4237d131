// The vocabulary of the protocol engine's fuzz target, shared with the seed
// writer so that both read an input alike: the input's opening choices, the
// steps and the variants of the messages the test peer sends. Each value is
// consumed with FuzzedDataProvider in the order peer_protocol_fuzz.cc gives;
// make_seeds.cc writes seeds in the same order with FdpWriter.
#pragma once

#include <array>
#include <chrono>

namespace karvelo::fuzz::engine {

using std::chrono::milliseconds;

// Opening choices: the engine's role (ConsumeBool), then an index into each
// of these, then whether the engine names a feature (ConsumeBool), then the
// test peer's handshake payload.
inline constexpr std::array<milliseconds, 4> kKeepalives = {
    milliseconds(2), milliseconds(5), milliseconds(20), milliseconds(10000)};
inline constexpr std::array<milliseconds, 4> kReceiveTimeouts = {
    milliseconds(4), milliseconds(15), milliseconds(60), milliseconds(10000)};

// The payload of the test peer's messages 2 or 3 (message 1 carries the
// nonce alone).
enum class PeerPayload : int {
  kNonce,        // the nonce alone
  kFeatures,     // the nonce and two feature names
  kShortNonce,   // a nonce one byte short
  kUndecodable,  // bytes that are no payload
  kLast = kUndecodable,
};

// One step of an input.
enum class Step : int {
  kRawBytes,         // encrypt (bool), bytes (length 0..256)
  kHandshakeStep,    // the test peer writes its next handshake message
  kHandshake,        // every handshake message left, in turn
  kMessage,          // channel id, then a message
  kGarbageFrame,     // a frame whose body is any bytes (length 0..300)
  kOversizedPrefix,  // which prefix (0..2)
  kHalfClose,        // the test peer shuts its write direction
  kReset,            // the test peer closes with a reset
  kOpenCommand,      // channel key (0..2)
  kRegister,         // channel (0..7), extension name (0..4)
  kControl,          // handle (0..7), request (0..3)
  kHandleSend,       // handle (0..7), size (0..64), KiB (bool), fill byte
  kReadChannel,      // channel (0..7)
  kTakePayloads,     // handle (0..7), count (1..8)
  kDropHandle,       // handle (0..7)
  kDropChannel,      // channel (0..7)
  kWait,             // milliseconds (1..4); 24 in all at most
  kDropEngine,       // the engine's owner stops at the next item
  kLast = kDropEngine,
};

// A channel id: kind (0..5); kChannelAny takes a uint64 after it, kChannelTop
// a bool (the highest id a peer may name, or one above it), kChannelSmall
// kinds 3..5 give the ids 1..3.
inline constexpr int kChannelZero = 0;
inline constexpr int kChannelTop = 1;
inline constexpr int kChannelAny = 2;
inline constexpr int kChannelSmall = 3;
inline constexpr int kChannelKinds = 6;

// A message: kind (0..4).
enum class MessageKind : int {
  // key (0..3, 3: any bytes of length 0..40), capability (0..3)
  kOpen,
  // count (0..3), then per name an index (0..5, 5: any bytes of length
  // 0..12)
  kOptions,
  // id (0..7), size (0..64), shift (0..14), fill byte
  kExtension,
  // has a key (bool); if so key (0..3, 3: any bytes of length 0..33)
  kClose,
  // block (uint8)
  kRequest,
  kLast = kRequest,
};

// The capability of an `Open`.
enum class Capability : int {
  kNone,
  kAnyBytes,  // length 0..40
  kRight,
  kFlipped,  // right but for one bit: index (uint8)
  kLast = kFlipped,
};

// Extension names a handle registers and an `Options` names.
inline constexpr std::array<const char*, 5> kNames = {
    "karvelo", "karvelo-verify", "a", "", "zz"};

}  // namespace karvelo::fuzz::engine
