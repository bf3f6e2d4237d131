// The Noise XX handshake on libsodium primitives: BLAKE2b-512 hashing,
// HMAC-BLAKE2b and HKDF for the chaining key, ChaCha20-Poly1305 (IETF) with
// Noise's nonce layout, X25519 for every Diffie-Hellman token. Secret
// intermediates live in Secret<N> or are wiped with sodium_memzero before they
// go out of scope.
#include "wire/noise.h"

#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace karvelo::wire {
namespace {

constexpr std::size_t kBlockLen = 128;  // BLAKE2b block length for HMAC

using Bytes = std::span<const std::uint8_t>;

Error input_error() { return Error(ErrorKind::kInvalidInput, "input error"); }
Error decrypt_error() {
  return Error(ErrorKind::kInvalidData, "decrypt error");
}
Error dh_error() {
  return Error(ErrorKind::kInvalidData, "diffie-hellman error");
}

// out = BLAKE2b-512(concatenation of `parts`).
void hash_parts(std::uint8_t* out, std::initializer_list<Bytes> parts) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kNoiseHashSize);
  for (Bytes part : parts) {
    crypto_generichash_update(&state, part.data(), part.size());
  }
  crypto_generichash_final(&state, out, kNoiseHashSize);
  sodium_memzero(&state, sizeof state);
}

// out = HMAC-BLAKE2b(key, concatenation of `data`); keys here are at most
// one hash long, so they are only zero-padded to the block length.
void hmac(std::uint8_t* out, Bytes key, std::initializer_list<Bytes> data) {
  Secret<kBlockLen> ipad;
  Secret<kBlockLen> opad;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    std::uint8_t b = i < key.size() ? key[i] : 0;
    ipad.data()[i] = b ^ 0x36;
    opad.data()[i] = b ^ 0x5c;
  }
  Secret<kNoiseHashSize> inner;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kNoiseHashSize);
  crypto_generichash_update(&state, ipad.data(), kBlockLen);
  for (Bytes part : data) {
    crypto_generichash_update(&state, part.data(), part.size());
  }
  crypto_generichash_final(&state, inner.data(), kNoiseHashSize);
  crypto_generichash_init(&state, nullptr, 0, kNoiseHashSize);
  crypto_generichash_update(&state, opad.data(), kBlockLen);
  crypto_generichash_update(&state, inner.data(), kNoiseHashSize);
  crypto_generichash_final(&state, out, kNoiseHashSize);
  sodium_memzero(&state, sizeof state);
}

// The two-output HKDF of Noise. `out1` may be the chaining key itself.
void hkdf2(Bytes chaining_key, Bytes input_key_material, std::uint8_t* out1,
           std::uint8_t* out2) {
  Secret<kNoiseHashSize> temp_key;
  hmac(temp_key.data(), chaining_key, {input_key_material});
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  hmac(out1, temp_key.span(), {Bytes(&one, 1)});
  hmac(out2, temp_key.span(), {Bytes(out1, kNoiseHashSize), Bytes(&two, 1)});
}

// ChaCha20-Poly1305 nonce: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>
nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> out{};
  for (int i = 0; i < 8; ++i)
    out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Bytes each handshake message adds around its payload (keys and tags); the
// first message carries its payload in clear.
constexpr std::size_t kOverhead[] = {
    kNoiseKeySize,
    2 * kNoiseKeySize + 2 * kNoiseTagSize,
    kNoiseKeySize + 2 * kNoiseTagSize,
};

}  // namespace

// ---- CipherState ----

void NoiseCipherState::initialize_key(
    std::span<const std::uint8_t, kNoiseKeySize> key) {
  k_ = Secret<kNoiseKeySize>(key);
  has_key_ = true;
  n_ = 0;
}

Result<void> NoiseCipherState::encrypt_with_ad(Bytes ad, Bytes plaintext,
                                               std::vector<std::uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return ok();
  }
  // The largest nonce value is reserved.
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return input_error();
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kNoiseTagSize);
  auto nonce = nonce_bytes(n_);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      out.data() + start, &written, plaintext.data(), plaintext.size(),
      ad.data(), ad.size(), nullptr, nonce.data(), k_.data());
  ++n_;
  return ok();
}

Result<std::vector<std::uint8_t>> NoiseCipherState::decrypt_with_ad(
    Bytes ad, Bytes ciphertext) {
  if (!has_key_)
    return std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end());
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return input_error();
  if (ciphertext.size() < kNoiseTagSize) return decrypt_error();
  std::vector<std::uint8_t> plaintext(ciphertext.size() - kNoiseTagSize);
  auto nonce = nonce_bytes(n_);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plaintext.data(), &written, nullptr, ciphertext.data(),
          ciphertext.size(), ad.data(), ad.size(), nonce.data(),
          k_.data()) != 0) {
    return decrypt_error();
  }
  ++n_;
  return plaintext;
}

// ---- SymmetricState ----

NoiseSymmetricState::NoiseSymmetricState(std::string_view protocol_name) {
  h_.fill(0);
  if (protocol_name.size() <= kNoiseHashSize) {
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    hash_parts(
        h_.data(),
        {Bytes(reinterpret_cast<const std::uint8_t*>(protocol_name.data()),
               protocol_name.size())});
  }
  ck_ =
      Secret<kNoiseHashSize>(std::span<const std::uint8_t, kNoiseHashSize>(h_));
}

void NoiseSymmetricState::mix_key(Bytes input_key_material) {
  Secret<kNoiseHashSize> temp_k;
  hkdf2(ck_.span(), input_key_material, ck_.data(), temp_k.data());
  cipher_.initialize_key(temp_k.span().first<kNoiseKeySize>());
}

void NoiseSymmetricState::mix_hash(Bytes data) {
  hash_parts(h_.data(), {h_, data});
}

Result<void> NoiseSymmetricState::encrypt_and_hash(
    Bytes plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  if (auto r = cipher_.encrypt_with_ad(h_, plaintext, out); !r) return r;
  mix_hash(Bytes(out).subspan(start));
  return ok();
}

Result<std::vector<std::uint8_t>> NoiseSymmetricState::decrypt_and_hash(
    Bytes ciphertext) {
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  if (!plaintext) return plaintext;
  mix_hash(ciphertext);
  return plaintext;
}

SplitKeys NoiseSymmetricState::split() const {
  Secret<kNoiseHashSize> temp_k1;
  Secret<kNoiseHashSize> temp_k2;
  hkdf2(ck_.span(), {}, temp_k1.data(), temp_k2.data());
  return SplitKeys{Secret<32>(temp_k1.span().first<kNoiseKeySize>()),
                   Secret<32>(temp_k2.span().first<kNoiseKeySize>())};
}

// ---- HandshakeState, pattern XX ----

Result<NoiseHandshake> NoiseHandshake::create(bool is_initiator) {
  if (sodium_init() < 0) return Error::other("libsodium failed to initialise");
  Secret<kNoiseKeySize> s;
  Secret<kNoiseKeySize> e;
  randombytes_buf(s.data(), s.size());
  randombytes_buf(e.data(), e.size());
  return NoiseHandshake(is_initiator, s.span(), e.span(), {});
}

Result<NoiseHandshake> NoiseHandshake::create_for_test(
    bool is_initiator, std::span<const std::uint8_t, 32> static_private,
    std::span<const std::uint8_t, 32> ephemeral_private, Bytes prologue) {
  if (sodium_init() < 0) return Error::other("libsodium failed to initialise");
  return NoiseHandshake(is_initiator, static_private, ephemeral_private,
                        prologue);
}

NoiseHandshake::NoiseHandshake(bool is_initiator,
                               std::span<const std::uint8_t, 32> s,
                               std::span<const std::uint8_t, 32> e,
                               Bytes prologue)
    : is_initiator_(is_initiator),
      s_private_(s),
      e_private_(e),
      symmetric_(kNoiseProtocolName) {
  crypto_scalarmult_base(s_public_.data(), s_private_.data());
  crypto_scalarmult_base(e_public_.data(), e_private_.data());
  symmetric_.mix_hash(prologue);
}

bool NoiseHandshake::is_turn_to(bool writing) const {
  // The initiator writes messages 1 and 3 (steps 0 and 2), the responder
  // message 2.
  const bool initiator_turn = step_ % 2 == 0;
  return !failed_ && step_ < kComplete &&
         (initiator_turn == is_initiator_) == writing;
}

std::span<const std::uint8_t> NoiseHandshake::remote_static() const {
  if (!has_rs_) return {};
  return rs_;
}

SplitKeys NoiseHandshake::split() const {
  if (!is_complete()) return SplitKeys{};
  return symmetric_.split();
}

// A call out of turn or with an oversized message changes nothing; a step
// that fails part-way loses the handshake.
Result<std::vector<std::uint8_t>> NoiseHandshake::write_message(Bytes payload) {
  if (!is_turn_to(true) ||
      payload.size() > kNoiseMaxMessageSize - kOverhead[step_]) {
    return input_error();
  }
  std::vector<std::uint8_t> out;
  out.reserve(kOverhead[step_] + payload.size());
  if (auto r = write_step(payload, out); !r) {
    end_step(false);
    return std::move(r).error();
  }
  end_step(true);
  return out;
}

Result<std::vector<std::uint8_t>> NoiseHandshake::read_message(Bytes message) {
  if (!is_turn_to(false) || message.size() > kNoiseMaxMessageSize) {
    return input_error();
  }
  if (message.size() < kOverhead[step_]) {
    end_step(false);
    return input_error();
  }
  auto payload = read_step(message);
  end_step(payload.ok());
  return payload;
}

// Moves to the next message, or marks the handshake lost. The private keys
// are wiped as soon as no token can need them again.
void NoiseHandshake::end_step(bool succeeded) {
  if (succeeded) {
    ++step_;
  } else {
    failed_ = true;
  }
  if (failed_ || step_ == kComplete) {
    s_private_ = Secret<kNoiseKeySize>();
    e_private_ = Secret<kNoiseKeySize>();
  }
}

Result<void> NoiseHandshake::write_step(Bytes payload,
                                        std::vector<std::uint8_t>& out) {
  Result<void> r;
  switch (step_) {
    case 0:  // -> e
      write_e(out);
      break;
    case 1:  // <- e, ee, s, es
      write_e(out);
      r = mix_dh(e_private_, re_);  // ee
      if (r) r = write_s(out);
      if (r) r = mix_dh(s_private_, re_);  // es (responder: s with re)
      break;
    case 2:  // -> s, se
      r = write_s(out);
      if (r) r = mix_dh(s_private_, re_);  // se (initiator: s with re)
      break;
  }
  if (!r) return r;
  return symmetric_.encrypt_and_hash(payload, out);
}

Result<std::vector<std::uint8_t>> NoiseHandshake::read_step(Bytes in) {
  Result<void> r;
  switch (step_) {
    case 0:  // -> e
      read_e(in);
      break;
    case 1:  // <- e, ee, s, es
      read_e(in);
      r = mix_dh(e_private_, re_);  // ee
      if (r) r = read_s(in);
      if (r) r = mix_dh(e_private_, rs_);  // es (initiator: e with rs)
      break;
    case 2:  // -> s, se
      r = read_s(in);
      if (r) r = mix_dh(e_private_, rs_);  // se (responder: e with rs)
      break;
  }
  if (!r) return std::move(r).error();
  return symmetric_.decrypt_and_hash(in);
}

// e: send the ephemeral public key in clear and hash it.
void NoiseHandshake::write_e(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), e_public_.begin(), e_public_.end());
  symmetric_.mix_hash(e_public_);
}

// e: take the remote ephemeral public key and hash it.
void NoiseHandshake::read_e(Bytes& in) {
  std::copy_n(in.begin(), kNoiseKeySize, re_.begin());
  in = in.subspan(kNoiseKeySize);
  symmetric_.mix_hash(re_);
}

// s: send the static public key, encrypted under the current key.
Result<void> NoiseHandshake::write_s(std::vector<std::uint8_t>& out) {
  return symmetric_.encrypt_and_hash(s_public_, out);
}

// s: decrypt the remote static public key.
Result<void> NoiseHandshake::read_s(Bytes& in) {
  const std::size_t length = kNoiseKeySize + kNoiseTagSize;
  auto key = symmetric_.decrypt_and_hash(in.first(length));
  if (!key) return std::move(key).error();
  std::copy_n(key->begin(), kNoiseKeySize, rs_.begin());
  has_rs_ = true;
  in = in.subspan(length);
  return ok();
}

// ee, es, se: mix the X25519 output into the chaining key. An all-zero
// output means the remote key is of low order and is refused.
Result<void> NoiseHandshake::mix_dh(const Secret<kNoiseKeySize>& local_private,
                                    const PublicKey& remote_public) {
  Secret<kNoiseKeySize> shared;
  if (crypto_scalarmult(shared.data(), local_private.data(),
                        remote_public.data()) != 0) {
    return dh_error();
  }
  symmetric_.mix_key(shared.span());
  return ok();
}

}  // namespace karvelo::wire
