// End-to-end verification of the archive between two karvelo peers, over
// the extension "karvelo-verify" beside "karvelo". Both ends derive a key of
// their own connection from the token's secret and the connection's two
// transport keys, so that nobody without the token can compute it and no
// two connections share it. The sender authenticates every archive byte it
// writes (Poly1305 under a one-time key drawn from that key) and sends the
// tag after the end marker; the receiver authenticates every byte it
// receives and, when the tags agree and everything is on disk, answers with
// a receipt bound to the tag. This file owns the keys, the authenticator
// and the exchange of messages; when to verify and what to print is the
// flows'.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/secret.h"
#include "session/verify_message.h"
#include "wire/extension.h"
#include "wire/protocol_types.h"

namespace karvelo::session {

// The key of one connection's verification: BLAKE2b keyed with the token's
// secret over a label, the initiator's transport key and the responder's.
Secret<32> derive_verify_key(const Secret<32>& channel_secret,
                             const wire::HandshakeOutcome& outcome);

// The one-time Poly1305 key of the archive stream (initiator to responder).
Secret<32> archive_mac_key(const Secret<32>& verify_key);

// The receipt for an archive with `tag`: BLAKE2b keyed with the verify key
// over another label and the tag.
Receipt receipt_for(const Secret<32>& verify_key, const ArchiveTag& tag);

// Incremental Poly1305 over a byte stream, under a key used for this stream
// only.
class ArchiveMac {
 public:
  // Fails when the cryptographic library offers no Poly1305.
  static Result<ArchiveMac> create(const Secret<32>& key);
  ArchiveMac(ArchiveMac&&) noexcept;
  ArchiveMac& operator=(ArchiveMac&&) noexcept;
  ~ArchiveMac();

  void update(std::span<const std::uint8_t> bytes);
  // The tag over everything updated so far; the MAC is spent afterwards.
  ArchiveTag finish();

 private:
  struct State;
  explicit ArchiveMac(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One end's side of "karvelo-verify": its handle and the connection's key.
class Verifier {
 public:
  Verifier(wire::ExtensionHandle handle, const Secret<32>& verify_key)
      : handle_(std::move(handle)), key_(verify_key) {}

  const Secret<32>& key() const { return key_; }

  // Whether the peer announced "karvelo-verify", waiting up to `timeout`
  // for the peer's first `Options` when none has come yet.
  asio::awaitable<bool> peer_verifies(
      std::chrono::steady_clock::duration timeout);
  // The same, without waiting: by the end of an archive the sender's names
  // are always known.
  bool peer_verifies_now() const;

  // Sends one message. Fails when the session is gone.
  asio::awaitable<Result<void>> send(const VerifyMessage& message);

  // Receiving end: takes what has arrived without waiting. Returns the
  // newest total, keeps a tag for `receive_tag`, and keeps the first
  // malformed or unexpected message's error, which `receive_tag` returns.
  std::optional<ArchiveTotal> poll();

  // Receiving end: the sender's tag, waiting up to `timeout` for it;
  // `on_wait` runs before every wait (the archive stream takes what has
  // arrived behind the archive). Fails with "no tag from the sender" after
  // the timeout, or with the channel's or a message's error.
  asio::awaitable<Result<ArchiveTag>> receive_tag(
      std::chrono::steady_clock::duration timeout,
      const std::function<void()>& on_wait);

  // Sending end: waits for the receiver's receipt and checks it against
  // `tag`. Fails when the session ends first, or with "receipt does not
  // match the archive sent" for a wrong one.
  asio::awaitable<Result<void>> receive_receipt(const ArchiveTag& tag);

 private:
  wire::ExtensionHandle handle_;
  Secret<32> key_;
  std::optional<ArchiveTag> tag_;
  std::optional<Error> error_;
};

}  // namespace karvelo::session
