// The Noise handshake that opens every connection:
// Noise_XX_25519_ChaChaPoly_BLAKE2b built on libsodium's X25519,
// ChaCha20-Poly1305 (IETF) and BLAKE2b-512. This file owns the Noise states
// (cipher, symmetric, handshake) and the split into the two 32-byte traffic
// keys; it knows nothing of frames, length prefixes or the payload's encoding,
// which belong to the protocol engine. Its errors carry the bare descriptions
// "input error", "decrypt error" and "diffie-hellman error"; the engine adds
// its own prefix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace karvelo::wire {

inline constexpr std::string_view kNoiseProtocolName =
    "Noise_XX_25519_ChaChaPoly_BLAKE2b";
inline constexpr std::size_t kNoiseKeySize = 32;   // X25519 keys, cipher keys
inline constexpr std::size_t kNoiseHashSize = 64;  // BLAKE2b-512
inline constexpr std::size_t kNoiseTagSize = 16;   // Poly1305 tag
// The largest Noise message, handshake or transport.
inline constexpr std::size_t kNoiseMaxMessageSize = 65535;

// The two traffic keys of a completed handshake.
struct SplitKeys {
  Secret<32> k1;  // initiator -> responder
  Secret<32> k2;  // responder -> initiator
};

// A Noise CipherState: an optional 32-byte ChaCha20-Poly1305 key and a 64-bit
// nonce counter. Without a key it passes plaintext through unchanged.
class NoiseCipherState {
 public:
  // Sets the key and resets the nonce counter to zero.
  void initialize_key(std::span<const std::uint8_t, kNoiseKeySize> key);
  bool has_key() const { return has_key_; }

  // Appends the encryption of `plaintext` (with its 16-byte tag) to `out`;
  // "input error" once the nonce counter is exhausted.
  Result<void> encrypt_with_ad(std::span<const std::uint8_t> ad,
                               std::span<const std::uint8_t> plaintext,
                               std::vector<std::uint8_t>& out);
  // The plaintext of `ciphertext`; "decrypt error" when authentication fails.
  Result<std::vector<std::uint8_t>> decrypt_with_ad(
      std::span<const std::uint8_t> ad,
      std::span<const std::uint8_t> ciphertext);

 private:
  Secret<kNoiseKeySize> k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

// A Noise SymmetricState: chaining key, handshake hash and the cipher state
// keyed from the chaining key.
class NoiseSymmetricState {
 public:
  explicit NoiseSymmetricState(std::string_view protocol_name);

  void mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  Result<void> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                std::vector<std::uint8_t>& out);
  Result<std::vector<std::uint8_t>> decrypt_and_hash(
      std::span<const std::uint8_t> ciphertext);
  // The first 32 bytes of each of the two final HKDF outputs.
  SplitKeys split() const;
  const std::array<std::uint8_t, kNoiseHashSize>& handshake_hash() const {
    return h_;
  }

 private:
  Secret<kNoiseHashSize> ck_;
  std::array<std::uint8_t, kNoiseHashSize> h_;
  NoiseCipherState cipher_;
};

// The handshake of pattern XX (-> e; <- e, ee, s, es; -> s, se) in one role.
// Move-only: a copy would reuse the ephemeral key and the cipher nonces.
// Once a step fails the handshake is lost and every later call fails with
// "input error".
class NoiseHandshake {
 public:
  // A handshake with a fresh random static and ephemeral key pair and an
  // empty prologue.
  static Result<NoiseHandshake> create(bool is_initiator);
  // A handshake with the given private keys and prologue (for test vectors).
  static Result<NoiseHandshake> create_for_test(
      bool is_initiator, std::span<const std::uint8_t, 32> static_private,
      std::span<const std::uint8_t, 32> ephemeral_private,
      std::span<const std::uint8_t> prologue);

  NoiseHandshake(NoiseHandshake&&) = default;
  NoiseHandshake& operator=(NoiseHandshake&&) = default;
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;

  // Writes the next handshake message carrying `payload`. Fails with
  // "input error" when it is not this side's turn or the message would exceed
  // 65535 bytes, "diffie-hellman error" on a low-order remote key.
  Result<std::vector<std::uint8_t>> write_message(
      std::span<const std::uint8_t> payload);
  // Reads the next handshake message and returns its payload. Fails with
  // "input error" out of turn or when the message is too short for its keys
  // and tag, "decrypt error" when it does not authenticate,
  // "diffie-hellman error" on a low-order remote key.
  Result<std::vector<std::uint8_t>> read_message(
      std::span<const std::uint8_t> message);

  bool is_initiator() const { return is_initiator_; }
  bool is_complete() const { return step_ == kComplete && !failed_; }
  // The remote static public key: 32 bytes once learnt, empty before.
  std::span<const std::uint8_t> remote_static() const;
  // The traffic keys; call only once complete (all zero before).
  SplitKeys split() const;
  // The handshake hash h (final once complete).
  std::array<std::uint8_t, kNoiseHashSize> handshake_hash() const {
    return symmetric_.handshake_hash();
  }

 private:
  using PublicKey = std::array<std::uint8_t, kNoiseKeySize>;
  static constexpr int kComplete = 3;  // steps 0..2 are messages 1..3

  NoiseHandshake(bool is_initiator, std::span<const std::uint8_t, 32> s,
                 std::span<const std::uint8_t, 32> e,
                 std::span<const std::uint8_t> prologue);

  // Whether the next step is this side's to write (`writing`) or to read.
  bool is_turn_to(bool writing) const;
  void end_step(bool succeeded);
  Result<void> write_step(std::span<const std::uint8_t> payload,
                          std::vector<std::uint8_t>& out);
  Result<std::vector<std::uint8_t>> read_step(
      std::span<const std::uint8_t> message);

  // One function per token.
  void write_e(std::vector<std::uint8_t>& out);
  void read_e(std::span<const std::uint8_t>& in);
  Result<void> write_s(std::vector<std::uint8_t>& out);
  Result<void> read_s(std::span<const std::uint8_t>& in);
  Result<void> mix_dh(const Secret<kNoiseKeySize>& local_private,
                      const PublicKey& remote_public);

  bool is_initiator_;
  int step_ = 0;
  bool failed_ = false;
  Secret<kNoiseKeySize> s_private_;
  PublicKey s_public_{};
  Secret<kNoiseKeySize> e_private_;
  PublicKey e_public_{};
  PublicKey re_{};
  PublicKey rs_{};
  bool has_rs_ = false;
  NoiseSymmetricState symmetric_;
};

}  // namespace karvelo::wire
