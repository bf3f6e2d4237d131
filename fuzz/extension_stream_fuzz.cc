// Fuzz target for the turning of "karvelo" extension payloads back into the
// archive's byte stream: a stream over a stream-level extension handle is
// fed a sequence of steps chosen by the input: payloads arriving (empty,
// short, or long ones of repeated bytes), reads with buffers of any size
// (empty ones among them), writes, requests to end the session (answered
// as done or not), the engine going away, and at the end a drain of what
// is left, with the stream authenticating everything it reads on half of
// the inputs.
// Checked beyond "no crash": the bytes read are exactly the payloads' bytes
// in order, no read takes bytes of two payloads, and a read into a
// non-empty buffer never returns 0 (the end of the stream); a write sends its
// bytes as one payload; after the drain every payload byte is released from
// the inbound budget and the tag equals one computed over all bytes read
// and drained.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/secret.h"
#include "fuzz_check.h"
#include "session/extension_stream.h"
#include "session/verify.h"
#include "wire/extension.h"

namespace {

using namespace karvelo;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxSteps = 64;

Secret<32> mac_key() {
  Secret<32> key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key.data()[i] = static_cast<std::uint8_t>(3 * i + 1);
  return key;
}

struct World {
  World()
      : outbound(
            std::make_shared<wire::OutboundQueue>(io.get_executor(), 1024)),
        budget(std::make_shared<wire::InboundBudget>(io.get_executor())),
        registry(0, wire::ExtensionLinks{io.get_executor(), outbound, budget}) {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto handle = co_await registry.register_extension("karvelo");
          FUZZ_CHECK(handle.ok());
          stream.emplace(std::move(*handle));
        },
        asio::detached);
    run();
    FUZZ_CHECK(stream.has_value());
    registry.set_remote_names({"karvelo"});
    take_outbound();  // the `Options` announcing the name
  }

  void run() {
    io.poll();
    io.restart();
  }

  // The payloads the stream wrote, in order.
  std::vector<Bytes> take_outbound() {
    std::vector<Bytes> out;
    for (;;) {
      std::optional<wire::OutboundItem> item;
      (void)outbound->try_receive(
          [&](std::error_code ec, wire::OutboundItem value) {
            if (!ec) item = std::move(value);
          });
      if (!item) return out;
      auto* message = std::get_if<wire::ChannelMessage>(&*item);
      if (message == nullptr) {
        // The engine answers an end request, carried out or not.
        auto& request = std::get<wire::ControlRequest>(*item);
        (void)request.done->try_send(std::error_code{}, answer_done);
        answer_done = !answer_done;
        continue;
      }
      if (auto* ext = std::get_if<wire::Extension>(&message->message))
        out.push_back(std::move(ext->message));
    }
  }

  // A payload arrives, counted in the budget as the channel layer does.
  void arrive(Bytes payload) {
    budget->add(payload.size());
    const bool routed = registry.route(wire::Extension{0, payload});
    FUZZ_CHECK(routed);
    if (!payload.empty()) unread.push_back(std::move(payload));
    run();
  }

  // One read into a buffer of `size` bytes; it may wait for a payload.
  void start_read(std::size_t size) {
    if (reading) return;
    reading = true;
    asio::co_spawn(
        io,
        [this, size]() -> asio::awaitable<void> {
          Bytes buffer(size);
          Result<std::size_t> n = co_await stream->read(buffer);
          reading = false;
          FUZZ_CHECK(n.ok());
          FUZZ_CHECK(*n <= size);
          // 0 for a non-empty buffer would mean the stream has ended.
          FUZZ_CHECK(size == 0 || *n > 0);
          took(std::span(buffer).first(*n));
        },
        asio::detached);
    run();
  }

  // Bytes a read returned: the next ones of the first unread payload.
  void took(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    FUZZ_CHECK(!unread.empty());
    Bytes& front = unread.front();
    FUZZ_CHECK(bytes.size() <= front.size() - front_offset);
    FUZZ_CHECK(
        std::equal(bytes.begin(), bytes.end(), front.begin() + front_offset));
    if (reference) {
      reference->update(bytes);
      authenticated += bytes.size();
    }
    front_offset += bytes.size();
    if (front_offset == front.size()) {
      unread.pop_front();
      front_offset = 0;
    }
  }

  void write(Bytes bytes) {
    asio::co_spawn(
        io,
        [this, bytes]() -> asio::awaitable<void> {
          Result<std::size_t> n = co_await stream->write(bytes);
          FUZZ_CHECK(n.ok() == !engine_gone);
          if (n.ok()) FUZZ_CHECK(*n == bytes.size());
        },
        asio::detached);
    run();
    std::vector<Bytes> sent = take_outbound();
    if (!engine_gone) FUZZ_CHECK(sent.size() == 1 && sent[0] == bytes);
  }

  // One of the ways a session ends, answered by the engine as done or not
  // done, or failing once the engine is gone.
  void end(int how) {
    asio::co_spawn(
        io,
        [this, how]() -> asio::awaitable<void> {
          Result<void> r = ok();
          switch (how) {
            case 0:
              r = co_await stream->finish();
              break;
            case 1:
              r = co_await stream->finish_acknowledged();
              break;
            case 2:
              r = co_await stream->end_session();
              break;
            default:
              r = co_await stream->abort_session();
          }
          if (engine_gone) FUZZ_CHECK(!r.ok());
          if (!r.ok()) FUZZ_CHECK(!r.error().message().empty());
        },
        asio::detached);
    run();
    take_outbound();
    run();
  }

  // The receiving end's last step: what was not read is dropped, and
  // authenticated, and nothing stays counted.
  void finish() {
    if (reading) return;  // a read waits: nothing is left to drain
    stream->drain_received();
    for (; !unread.empty(); unread.pop_front()) {
      if (reference) {
        auto rest = std::span(unread.front()).subspan(front_offset);
        reference->update(rest);
        authenticated += rest.size();
      }
      front_offset = 0;
    }
    FUZZ_CHECK(budget->pending() == 0);
    if (reference) {
      // The tag closes with the count of bytes, then the trailer.
      std::array<std::uint8_t, 8> length;
      for (std::size_t i = 0; i < length.size(); ++i) {
        length[i] = static_cast<std::uint8_t>(authenticated >> (8 * i));
      }
      const std::array<std::uint8_t, 3> trailer{1, 2, 3};
      reference->update(length);
      reference->update(trailer);
      FUZZ_CHECK(stream->take_tag(trailer) == reference->finish());
    }
  }

  asio::io_context io;
  std::shared_ptr<wire::OutboundQueue> outbound;
  std::shared_ptr<wire::InboundBudget> budget;
  wire::ExtensionRegistry registry;
  std::optional<session::ExtensionStream> stream;
  std::optional<session::ArchiveMac> reference;
  std::uint64_t authenticated = 0;
  // Payloads arrived and not yet read in full; the first from front_offset.
  std::deque<Bytes> unread;
  std::size_t front_offset = 0;
  bool reading = false;
  bool answer_done = true;
  bool engine_gone = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  World w;
  const bool authenticate = in.ConsumeBool();
  if (authenticate) {
    auto mac = session::ArchiveMac::create(mac_key());
    auto reference = session::ArchiveMac::create(mac_key());
    FUZZ_CHECK(mac.ok() && reference.ok());
    w.stream->authenticate(std::move(*mac));
    w.reference.emplace(std::move(*reference));
  }
  for (std::size_t i = 0; i < kMaxSteps && in.remaining_bytes() > 0; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:  // a payload from the input's bytes
        w.arrive(in.ConsumeBytes<std::uint8_t>(
            in.ConsumeIntegralInRange<std::size_t>(0, 300)));
        break;
      case 1: {  // a long payload of one repeated byte
        const std::size_t n = std::size_t{1}
                              << in.ConsumeIntegralInRange<int>(8, 18);
        w.arrive(Bytes(n, in.ConsumeIntegral<std::uint8_t>()));
        break;
      }
      case 2:  // a read, with a buffer from empty to larger than a payload
        w.start_read(in.ConsumeBool()
                         ? in.ConsumeIntegralInRange<std::size_t>(0, 16)
                         : in.ConsumeIntegralInRange<std::size_t>(0, 1 << 19));
        break;
      case 3:  // a write, but not by a receiving end that authenticates
        if (authenticate) break;
        w.write(in.ConsumeBytes<std::uint8_t>(
            in.ConsumeIntegralInRange<std::size_t>(0, 300)));
        break;
      case 4:  // the session is asked to end
        w.end(in.ConsumeIntegralInRange<int>(0, 3));
        break;
      default:  // the engine is gone
        w.outbound->close();
        w.engine_gone = true;
        w.run();
    }
  }
  w.finish();
  return 0;
}
