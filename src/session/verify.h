// End-to-end verification of the archive between two karvelo peers, over
// the extension "karvelo-verify" beside "karvelo". Both ends derive a key of
// their own connection from the token's secret and the connection's two
// transport keys, so that nobody without the token can compute it and no
// two connections share it. The sender authenticates every archive byte it
// writes (Poly1305 under a one-time key drawn from that key) and sends the
// tag after the end marker; the receiver authenticates every byte it
// receives and, when the tags agree and everything is on disk, answers with
// what it did not write, if anything, and a receipt bound to the tag and
// that report. Before the tag the sender reports what it
// could not send as it found it; the tag covers that report too, so that
// it can be neither dropped nor changed. This file owns the keys, the
// authenticator and the exchange of messages; whether to verify is the
// session's, and what to print the flows'.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
// over another label, the tag and the receiver's report as it was sent
// (nothing when it sent none), so that the report can be neither dropped
// nor changed.
Receipt receipt_for(const Secret<32>& verify_key, const ArchiveTag& tag,
                    std::span<const std::uint8_t> report_bytes = {});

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

// What the sender claims at the end of an archive: its report, as the
// payload it arrived in (the tag covers those bytes), and its tag.
struct SenderClaim {
  SenderReport report;
  std::vector<std::uint8_t> report_bytes;
  ArchiveTag tag;
};

// The prefix of every error that only a change on the way explains.
inline constexpr char kChangedOnTheWay[] =
    "the connection was changed on the way";
// kChangedOnTheWay, ": " and `what` (kind invalid data).
Error changed_on_the_way(const std::string& what);
// Whether `error` is one of those (the wire layer's refusal of a payload
// on an unannounced extension among them).
bool is_change_on_the_way(const Error& error);

// One end's side of "karvelo-verify": its handle and the connection's key.
// It exists only when the peer's handshake named the extension, and then
// every message it expects is required.
class Verifier {
 public:
  Verifier(wire::ExtensionHandle handle, const Secret<32>& verify_key)
      : handle_(std::move(handle)), key_(verify_key) {}

  const Secret<32>& key() const { return key_; }

  // Whether the peer's latest `Options` on the channel name the extension.
  bool peer_announced() const {
    return handle_.peer_announced(kVerifyExtensionName);
  }

  // Sends one message. Fails when the session is gone.
  asio::awaitable<Result<void>> send(const VerifyMessage& message);
  // Sends an encoded message as it is.
  asio::awaitable<Result<void>> send_encoded(std::vector<std::uint8_t> payload);

  // Receiving end: takes what has arrived without waiting. Returns the
  // newest total, and keeps the report, the tag and the first error for
  // `receive_claim`.
  std::optional<ArchiveTotal> poll();

  // Receiving end: the sender's report and tag, waiting up to `timeout`
  // for them. Fails with "no tag from the sender" after the timeout, with
  // kChangedOnTheWay around a malformed, unexpected or missing message, or
  // with the channel's error.
  asio::awaitable<Result<SenderClaim>> receive_claim(
      std::chrono::steady_clock::duration timeout);

  // Sending end: waits for the receiver's report, if any, and its receipt,
  // and checks the receipt against `tag` and the report. Returns the
  // report (empty when none came). Fails when the session ends first, or
  // with kChangedOnTheWay around "the receipt does not match the archive
  // sent" or an unexpected message.
  asio::awaitable<Result<ReceiverReport>> receive_receipt(
      const ArchiveTag& tag);

 private:
  // Files one received payload: a total, the report, the tag; a type this
  // end does not know is passed over.
  void take(std::vector<std::uint8_t> payload);

  wire::ExtensionHandle handle_;
  Secret<32> key_;
  std::optional<ArchiveTotal> total_;
  std::optional<SenderClaim> claim_;
  std::optional<SenderReport> report_;
  std::vector<std::uint8_t> report_bytes_;
  std::optional<Error> error_;
};

}  // namespace karvelo::session
