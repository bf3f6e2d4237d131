// Fuzz target for the frame reader. The input's front is a received byte
// stream in clear; its last bytes choose after how many raw frames the
// handshake is taken as done (the reader switches to message frames) and
// whether the receive cipher is installed then, and seed the points at which
// the stream is cut into reads. The stream is read twice: in one piece as
// plain text as a reference, and cut at the chosen points with everything
// after the switch encrypted as a peer would send it. Both readings must
// yield the same frames, messages and errors; the reader must stay within
// its buffer and frame limits, and its buffer may grow only with the bytes
// that arrive. The reader's initial buffer size is taken from the input
// too, mostly small, so that frames cross the buffer's end and the
// buffered bytes are moved to its front. Finally the frames and messages
// read are written again by a frame writer, with keepalives among them and
// the same switch to the cipher, and must read back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "wire/cipher.h"
#include "wire/frame.h"
#include "wire/limits.h"

namespace {

using namespace karvelo::wire;

constexpr std::array<std::uint8_t, 32> kKey = {
    9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
    7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
constexpr std::array<std::uint8_t, 24> kNonce = {
    1, 3, 5, 7, 9,  11, 13, 15, 17, 19, 21, 23,
    2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24};

TransportCipher make_cipher() { return TransportCipher(kKey, kNonce); }

// What the reader yielded, in a comparable form.
struct Item {
  enum class Kind { kRaw, kMessage, kError } kind;
  std::vector<std::uint8_t> raw;
  ChannelMessage message;
  std::string error;
  bool operator==(const Item&) const = default;
};

// Where reads are cut, and whether frames are taken after each read.
class Cuts {
 public:
  explicit Cuts(std::uint32_t seed, bool whole) : state_(seed), whole_(whole) {}
  std::size_t next_size() {
    if (whole_) return SIZE_MAX;
    step();
    switch (state_ % 4) {
      case 0:
        return 1;
      case 1:
        return 1 + (state_ >> 8) % 8;
      case 2:
        return 1 + (state_ >> 8) % 200;
      default:
        return 1 + (state_ >> 8) % 70000;
    }
  }
  bool drain_now() {
    if (whole_) return true;
    step();
    return (state_ >> 5) % 4 != 0;
  }

 private:
  void step() { state_ = state_ * 1103515245u + 12345u; }
  std::uint32_t state_;
  bool whole_;
};

struct Reading {
  std::vector<Item> items;
  std::size_t switch_offset = SIZE_MAX;  // stream bytes before the switch
};

// Reads `stream` cut by `cuts`; after `raw_frames` raw frames the reader
// expects message frames, and gets the receive cipher if `encrypt`.
Reading read_stream(const std::vector<std::uint8_t>& stream, Cuts cuts,
                    unsigned raw_frames, bool encrypt, std::size_t initial) {
  Reading out;
  FrameReader reader(initial);
  const std::size_t start_capacity = reader.capacity();
  std::size_t fed = 0;
  unsigned raws = 0;
  auto take_switch = [&] {
    out.switch_offset = fed - reader.buffered();
    if (encrypt) reader.install_cipher(make_cipher());
    reader.set_expected_kind(FrameKind::kMessage);
  };
  if (raw_frames == 0) take_switch();

  auto drain = [&]() -> bool {  // false once the reader is broken
    for (;;) {
      FrameReader::Next next = reader.next();
      FUZZ_CHECK(reader.buffered() <= reader.capacity());
      FUZZ_CHECK(reader.capacity() <=
                 std::max(start_capacity, kMaxFrameSize + kMaxPrefixBytes));
      FUZZ_CHECK(reader.capacity() <= std::max(start_capacity, 2 * fed));
      if (std::holds_alternative<FrameReader::NeedBytes>(next)) return true;
      Item item{};
      if (auto* raw = std::get_if<FrameReader::RawFrame>(&next)) {
        FUZZ_CHECK(!raw->body.empty() && raw->body.size() <= kMaxFrameSize);
        item.kind = Item::Kind::kRaw;
        item.raw.assign(raw->body.begin(), raw->body.end());
      } else if (auto* msg = std::get_if<ChannelMessage>(&next)) {
        item.kind = Item::Kind::kMessage;
        item.message = std::move(*msg);
      } else {
        item.kind = Item::Kind::kError;
        item.error = std::get<karvelo::Error>(next).message();
      }
      out.items.push_back(std::move(item));
      if (reader.broken()) {
        // It stays broken and keeps saying so.
        FUZZ_CHECK(std::holds_alternative<karvelo::Error>(reader.next()));
        return false;
      }
      if (out.items.back().kind == Item::Kind::kRaw && ++raws == raw_frames)
        take_switch();
    }
  };

  while (fed < stream.size()) {
    auto space = reader.read_space();
    if (space.empty()) {
      if (!drain()) return out;
      continue;
    }
    const std::size_t n =
        std::min({cuts.next_size(), space.size(), stream.size() - fed});
    std::memcpy(space.data(), stream.data() + fed, n);
    reader.commit(n);
    fed += n;
    if (cuts.drain_now() && !drain()) return out;
  }
  drain();
  return out;
}

// Writes the frames and messages of `items` with a frame writer, with
// keepalives among them, switching to the cipher after `raw_frames` raw
// frames if `encrypt`, taking the written bytes in pieces cut by `cuts`.
// std::nullopt if a message re-encoded above the frame limit.
std::optional<std::vector<std::uint8_t>> write_items(
    const std::vector<Item>& items, unsigned raw_frames, bool encrypt,
    Cuts cuts) {
  std::vector<std::uint8_t> out;
  FrameWriter writer;
  // Takes the written bytes: all of them if `all`, else as many pieces as
  // the cuts choose. False on an encoding error.
  auto drain = [&](bool all) -> bool {
    for (;;) {
      if (writer.encode()) return false;
      std::span<const std::uint8_t> pending = writer.pending();
      if (pending.empty() || (!all && !cuts.drain_now())) return true;
      const std::size_t n = std::min(cuts.next_size(), pending.size());
      out.insert(out.end(), pending.begin(), pending.begin() + n);
      writer.consume(n);
      if (all && writer.idle()) return true;
    }
  };
  unsigned raws = 0;
  if (raw_frames == 0 && encrypt) writer.install_cipher(make_cipher());
  for (const Item& item : items) {
    if (item.kind == Item::Kind::kError) continue;
    if (cuts.drain_now()) writer.queue(Bytes{});  // a keepalive
    if (item.kind == Item::Kind::kRaw) {
      writer.queue(Bytes(item.raw));
      if (++raws == raw_frames) {
        if (!drain(true)) return std::nullopt;
        if (encrypt) writer.install_cipher(make_cipher());
        continue;
      }
    } else {
      writer.queue(item.message);
    }
    if (!drain(false)) return std::nullopt;
  }
  if (!drain(true)) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const unsigned raw_frames = provider.ConsumeIntegralInRange<unsigned>(0, 3);
  const bool encrypt = provider.ConsumeBool();
  const std::uint32_t seed = provider.ConsumeIntegral<std::uint32_t>();
  const std::uint8_t size_choice = provider.ConsumeIntegral<std::uint8_t>();
  // Mostly a small buffer (1 to 2 KiB), now and then the engine's own.
  const std::size_t initial =
      size_choice == 255 ? kReadBufferSize : 1 + size_choice * 8;
  const std::vector<std::uint8_t> plain =
      provider.ConsumeRemainingBytes<std::uint8_t>();

  // The reference: plain text in one piece, no cipher.
  Reading reference =
      read_stream(plain, Cuts(0, true), raw_frames, false, initial);

  // What the peer sends: clear up to the switch, encrypted after it.
  std::vector<std::uint8_t> wire = plain;
  if (encrypt && reference.switch_offset <= wire.size()) {
    TransportCipher cipher = make_cipher();
    cipher.apply(std::span(wire).subspan(reference.switch_offset));
  }
  Reading cut =
      read_stream(wire, Cuts(seed, false), raw_frames, encrypt, initial);
  FUZZ_CHECK(cut.switch_offset == reference.switch_offset);
  FUZZ_CHECK(cut.items == reference.items);

  // What was read, written again by a frame writer, reads back the same,
  // but for the decoding errors.
  std::optional<std::vector<std::uint8_t>> written =
      write_items(reference.items, raw_frames, encrypt, Cuts(~seed, false));
  if (!written) return 0;
  Reading again =
      read_stream(*written, Cuts(seed, false), raw_frames, encrypt, initial);
  std::vector<Item> expected;
  for (const Item& item : reference.items)
    if (item.kind != Item::Kind::kError) expected.push_back(item);
  FUZZ_CHECK(again.items == expected);
  return 0;
}
