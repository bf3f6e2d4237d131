// Keys, Poly1305 through OpenSSL's incremental MAC interface (several times
// faster than a portable implementation, so the stream's authentication
// costs little beside its cipher), and the message exchange.
#include "session/verify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

namespace karvelo::session {
namespace {

// Derives one key per connection from the channel secret and both handshake keys, then makes the
// archive's MAC key and the receipt proofs from it, each under its own label so that a value made
// for one purpose cannot pass for another. On the receiving end take() sorts the sender's messages
// into total_, report_, claim_ and error_; poll() feeds it without waiting and receive_claim()
// until a claim or an error stands. The sending end reads the answer in receive_receipt(). Both
// ends must use the same labels, or no tag or receipt matches.
constexpr std::string_view kSessionLabel = "karvelo-verify v1 connection key";
constexpr std::string_view kArchiveLabel =
    "karvelo-verify v1 archive, initiator to responder";
constexpr std::string_view kReceiptLabel = "karvelo-verify v1 receipt";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// BLAKE2b-256 keyed with `key` over the concatenation of `parts`.
Secret<32> keyed_hash(
    const Secret<32>& key,
    std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The parts are joined without lengths: "ab" + "c" hashes like "a" + "bc". Callers therefore put
  // the label first and a part of varying length last.
  crypto_generichash_state state;
  crypto_generichash_init(&state, key.data(), key.size(), 32);
  for (auto part : parts) {
    crypto_generichash_update(&state, part.data(), part.size());
  }
  Secret<32> out;
  crypto_generichash_final(&state, out.data(), out.size());
  // The state was keyed with a secret, so it is wiped before the stack is reused.
  sodium_memzero(&state, sizeof state);
  return out;
}

}  // namespace

Error changed_on_the_way(const std::string& what) {
  return Error(ErrorKind::kInvalidData,
               std::string(kChangedOnTheWay) + ": " + what);
}

bool is_change_on_the_way(const Error& error) {
  // Matches the start of the text, so callers must test an error before wrapping it in other
  // words.
  return error.kind() == ErrorKind::kInvalidData &&
         error.message().starts_with(kChangedOnTheWay);
}

Secret<32> derive_verify_key(const Secret<32>& channel_secret,
                             const wire::HandshakeOutcome& outcome) {
  // Orders the keys by role, not by end: if the initiator sends with A and receives with B, the
  // responder holds them swapped, and both hash A, then B.
  const Secret<32>& initiator_tx =
      outcome.is_initiator ? outcome.tx_key : outcome.rx_key;
  const Secret<32>& responder_tx =
      outcome.is_initiator ? outcome.rx_key : outcome.tx_key;
  return keyed_hash(channel_secret, {bytes_of(kSessionLabel),
                                     initiator_tx.span(), responder_tx.span()});
}

Secret<32> archive_mac_key(const Secret<32>& verify_key) {
  // A Poly1305 key may authenticate only one message; this one serves the single archive stream of
  // its connection.
  return keyed_hash(verify_key, {bytes_of(kArchiveLabel)});
}

Receipt receipt_for(const Secret<32>& verify_key, const ArchiveTag& tag,
                    std::span<const std::uint8_t> report_bytes) {
  // Covers the report as encoded on the wire; without a report the span is empty and adds nothing.
  Secret<32> proof =
      keyed_hash(verify_key, {bytes_of(kReceiptLabel), tag.tag, report_bytes});
  Receipt receipt;
  std::copy(proof.span().begin(), proof.span().end(), receipt.proof.begin());
  return receipt;
}

// ArchiveMac

struct ArchiveMac::State {
  // Also runs for a half-built state when create() fails; both free functions accept null.
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
};

ArchiveMac::ArchiveMac(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr's deleter requires.
ArchiveMac::ArchiveMac(ArchiveMac&&) noexcept = default;
ArchiveMac& ArchiveMac::operator=(ArchiveMac&&) noexcept = default;
ArchiveMac::~ArchiveMac() = default;

Result<ArchiveMac> ArchiveMac::create(const Secret<32>& key) {
  // The system's OpenSSL configuration is never read: it could name
  // providers or engines built for another OpenSSL than the one linked in,
  // and nothing here is meant to be configured.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  auto state = std::make_unique<State>();
  state->mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  // ctx stays null if the fetch failed, so the one check below covers both steps.
  if (state->mac != nullptr) state->ctx = EVP_MAC_CTX_new(state->mac);
  if (state->ctx == nullptr ||
      EVP_MAC_init(state->ctx, key.data(), key.size(), nullptr) != 1) {
    return Error::other("Poly1305 is not available");
  }
  return ArchiveMac(std::move(state));
}

void ArchiveMac::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_MAC_update(state_->ctx, bytes.data(), bytes.size());
}

// Ends the computation: call it once, after the last update().
ArchiveTag ArchiveMac::finish() {
  ArchiveTag tag;
  std::size_t length = 0;
  EVP_MAC_final(state_->ctx, tag.tag.data(), &length, tag.tag.size());
  return tag;
}

// Verifier

asio::awaitable<Result<void>> Verifier::send(const VerifyMessage& message) {
  co_return co_await send_encoded(encode_verify_message(message));
}

asio::awaitable<Result<void>> Verifier::send_encoded(
    std::vector<std::uint8_t> payload) {
  co_return co_await handle_.send(std::move(payload));
}

// Accepts one report, then one tag, with totals at any point. A tag first, or a second report,
// sets error_, and the first error sticks: later payloads are ignored.
void Verifier::take(std::vector<std::uint8_t> payload) {
  if (error_) return;
  Result<std::optional<VerifyMessage>> decoded = decode_verify_message(payload);
  if (!decoded) {
    error_ = changed_on_the_way(decoded.error().message());
    return;
  }
  if (!*decoded) return;  // a newer peer's message
  VerifyMessage& message = **decoded;
  if (auto* total = std::get_if<ArchiveTotal>(&message)) {
    total_ = *total;
  } else if (auto* report = std::get_if<SenderReport>(&message);
             report && !report_ && !claim_) {
    report_ = std::move(*report);
    // Kept as received, because the tag is computed over these very bytes.
    report_bytes_ = std::move(payload);
  } else if (auto* tag = std::get_if<ArchiveTag>(&message);
             tag && report_ && !claim_) {
    claim_ = SenderClaim{std::move(*report_), std::move(report_bytes_), *tag};
    report_.reset();
  } else {
    error_ =
        changed_on_the_way("unexpected karvelo-verify message from the sender");
  }
}

std::optional<ArchiveTotal> Verifier::poll() {
  while (auto payload = handle_.try_receive()) take(std::move(*payload));
  // Hands out only the newest total, and once: after 10 and 25 arrive together it returns 25, then
  // nothing.
  return std::exchange(total_, std::nullopt);
}

asio::awaitable<Result<SenderClaim>> Verifier::receive_claim(
    std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Set once for the whole wait, so messages that arrive meanwhile do not extend it.
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  for (;;) {
    (void)poll();
    // Checked before the claim, so a bad message queued right behind the tag still fails the
    // archive.
    if (error_) co_return *error_;
    if (claim_) co_return std::move(*claim_);
    // The first of the next payload and the deadline; the deadline leaves
    // the handle ended, which no later call needs.
    auto next = co_await (handle_.receive() ||
                          deadline.async_wait(asio::use_awaitable));
    if (next.index() == 1) {
      co_return Error(ErrorKind::kTimedOut, "no tag from the sender");
    }
    Result<std::vector<std::uint8_t>>& payload = std::get<0>(next);
    if (!payload) co_return std::move(payload).error();
    take(std::move(*payload));
  }
}

asio::awaitable<Result<ReceiverReport>> Verifier::receive_receipt(
    const ArchiveTag& tag) {
  // Stays empty unless the receiver refused something; its report may come once, before the
  // receipt.
  std::optional<ReceiverReport> report;
  std::vector<std::uint8_t> report_bytes;
  for (;;) {
    auto payload = co_await handle_.receive();
    if (!payload) co_return std::move(payload).error();
    Result<std::optional<VerifyMessage>> message =
        decode_verify_message(*payload);
    if (!message) {
      co_return changed_on_the_way(message.error().message());
    }
    if (!*message) continue;  // a newer peer's message
    if (auto* refused = std::get_if<ReceiverReport>(&**message);
        refused && !report) {
      report = std::move(*refused);
      report_bytes = std::move(*payload);
      continue;
    }
    const auto* receipt = std::get_if<Receipt>(&**message);
    if (receipt == nullptr) {
      co_return changed_on_the_way(
          "unexpected karvelo-verify message from the receiver");
    }
    // Recomputed from this end's own tag, so a match shows that the receiver holds the key and got
    // the same archive and report.
    Receipt expected = receipt_for(key_, tag, report_bytes);
    if (sodium_memcmp(expected.proof.data(), receipt->proof.data(),
                      expected.proof.size()) != 0) {
      co_return changed_on_the_way(
          "the receipt does not match the archive sent");
    }
    // The report is returned only now that the proof has covered it.
    co_return report ? std::move(*report) : ReceiverReport{};
  }
}

}  // namespace karvelo::session
