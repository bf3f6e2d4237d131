// Writes the seed corpora of the fuzz targets: valid inputs of every kind
// each target reads (tokens, handshake messages, channel messages of every
// type, frame streams around the switch to encryption and with a frame
// larger than the reader's buffer, step sequences for the channel layer and
// the extension stream, whole connections with the protocol engine, tar
// archives with every entry kind, the usual escape attempts, files of
// several parts and a sparse map of many runs, the long ones written with
// repeat records). Run by make_seeds.sh as
// `make_seeds DIR`; it writes DIR/<target>/<name>.
#include <asio/ip/address.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar_test_util.h"
#include "fdp_writer.h"
#include "noise_setup.h"
#include "peer_protocol_steps.h"
#include "session/verify_message.h"
#include "tar_input.h"
#include "token/token.h"
#include "wire/message.h"
#include "wire/varint.h"

namespace {

using namespace karvelo;
using archive::read_testing::pax_record;
using archive::read_testing::TestArchive;
using archive::read_testing::TestHeader;
using Bytes = std::vector<std::uint8_t>;

std::filesystem::path g_root;

void put(const std::string& target, const std::string& name,
         const Bytes& bytes) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

void token_seeds() {
  auto make = [](std::vector<std::string> addrs, std::uint16_t port) {
    Token t;
    for (const auto& a : addrs) t.addrs.push_back(asio::ip::make_address(a));
    for (std::size_t i = 0; i < 32; ++i)
      t.secret.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    t.port = port;
    return t.encode();
  };
  put("token_fuzz", "empty", text(make({}, 1)));
  put("token_fuzz", "one_v4", text(make({"192.168.1.20"}, 40000)));
  put("token_fuzz", "two_v4", text(make({"10.0.0.1", "127.0.0.1"}, 2)));
  put("token_fuzz", "v6_and_v4", text(make({"fe80::1", "10.1.2.3"}, 65535)));
  std::string upper = make({"192.168.1.20"}, 40000);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  put("token_fuzz", "upper", text(upper));
}

void noise_seeds() {
  auto initiator = fuzz::fixed_handshake(true);
  auto responder = fuzz::fixed_handshake(false);
  const auto payload = fuzz::fixed_payload();
  for (std::uint8_t step = 0; step < 3; ++step) {
    auto& writer = step % 2 == 0 ? initiator : responder;
    auto& reader = step % 2 == 0 ? responder : initiator;
    auto message = writer.write_message(payload);
    FUZZ_CHECK(message.ok());
    FUZZ_CHECK(reader.read_message(*message).ok());
    Bytes seed{step};
    seed.insert(seed.end(), message->begin(), message->end());
    put("noise_fuzz", "message" + std::to_string(step + 1), seed);
  }
}

std::vector<wire::ChannelMessage> sample_messages() {
  using namespace wire;
  Bytes key(32, 0xab);
  return {
      {1, Open{key, Bytes(32, 0xcd)}},
      {1, Options{{"karvelo", "other"}, true}},
      {2, Status{true, false}},
      {1, Have{3, 10, Bytes{1, 2, 3}, true}},
      {1, Unhave{4, 5}},
      {1, Want{0, 1000}},
      {1, Unwant{7, std::nullopt}},
      {1, Request{9, 100, true, 3}},
      {1, Cancel{9, 100, false}},
      {1, Data{5, Bytes{'v'}, {Node{1, Bytes(32, 1), 64}}, Bytes(64, 2)}},
      {1, Close{key}},
      {1, Extension{0, text("tar bytes")}},
      {300, Extension{1, {}}},
  };
}

void message_seeds() {
  int i = 0;
  for (const auto& m : sample_messages())
    put("message_fuzz", "type" + std::to_string(i++),
        wire::encode_channel_message(m));
}

// A frame: varint length, then the body.
void append_frame(Bytes& out, const Bytes& body) {
  std::uint8_t prefix[10];
  std::size_t n = wire::encode_varint(body.size(), prefix);
  out.insert(out.end(), prefix, prefix + n);
  out.insert(out.end(), body.begin(), body.end());
}

// The frame target's input: stream, then (read from the end) the raw frame
// count before the switch, the encryption flag, the cut seed and the choice
// of the reader's initial buffer size.
Bytes frame_input(Bytes stream, std::uint8_t raw_frames, bool encrypt,
                  std::uint32_t seed, std::uint8_t buffer_size = 3) {
  stream.push_back(buffer_size);
  for (int i = 0; i < 4; ++i) stream.push_back(seed >> (8 * i));
  stream.push_back(encrypt ? 1 : 0);
  stream.push_back(raw_frames);
  return stream;
}

void frame_seeds() {
  Bytes messages;
  for (const auto& m : sample_messages()) {
    append_frame(messages, wire::encode_channel_message(m));
    append_frame(messages, {});  // keepalive
  }
  Bytes responder;  // message 1, keepalive, message 3, then messages
  append_frame(responder, Bytes(58, 0x11));
  append_frame(responder, {});
  append_frame(responder, Bytes(90, 0x33));
  responder.insert(responder.end(), messages.begin(), messages.end());
  put("frame_fuzz", "responder", frame_input(responder, 2, true, 7));
  Bytes initiator;  // message 2, then messages
  append_frame(initiator, Bytes(122, 0x22));
  initiator.insert(initiator.end(), messages.begin(), messages.end());
  put("frame_fuzz", "initiator", frame_input(initiator, 1, true, 99));
  put("frame_fuzz", "clear", frame_input(messages, 0, false, 12345));
  Bytes too_long = messages;
  const Bytes over{0x81, 0x80, 0x80, 0x02};  // 4194305
  too_long.insert(too_long.end(), over.begin(), over.end());
  put("frame_fuzz", "too_long", frame_input(too_long, 0, true, 3));
  // A frame of 70,000 bytes among the messages: the buffer grows for it.
  Bytes large = messages;
  append_frame(large, Bytes(70000, 0x4c));
  large.insert(large.end(), messages.begin(), messages.end());
  put("frame_fuzz", "large", frame_input(large, 0, true, 31, 0));
  put("frame_fuzz", "large_default_buffer",
      frame_input(large, 0, false, 5, 255));
}

void verify_seeds() {
  using namespace session;
  ArchiveTag tag;
  tag.tag.fill('a');
  Receipt receipt;
  receipt.proof.fill('b');
  put("verify_message_fuzz", "total",
      encode_verify_message(ArchiveTotal{1024, 5}));
  put("verify_message_fuzz", "tag", encode_verify_message(tag));
  put("verify_message_fuzz", "receipt", encode_verify_message(receipt));
  put("verify_message_fuzz", "refusals",
      encode_verify_message(ReceiverReport{
          3,
          {{Refused::kNameLeadsUp, "../a"}, {Refused::kModeNotSet, "b/c"}}}));
}

// The channel and extension stream targets read their steps with
// FuzzedDataProvider; a few patterned inputs give them a start on every
// kind of step.
void step_seeds(const std::string& target) {
  for (int k = 0; k < 4; ++k) {
    Bytes seed(512);
    for (std::size_t i = 0; i < seed.size(); ++i)
      seed[i] = static_cast<std::uint8_t>(i * (2 * k + 1) + k * 61);
    put(target, "pattern" + std::to_string(k), seed);
  }
}

// The protocol engine's target: one input per role for each way a
// connection goes, in the values the target consumes (peer_protocol_steps.h).
class EngineScript {
 public:
  struct Opening {
    bool engine_is_initiator;
    int keepalive = 3;        // 10 s
    int receive_timeout = 3;  // 10 s
    bool engine_features = false;
    fuzz::engine::PeerPayload payload = fuzz::engine::PeerPayload::kNonce;
  };

  explicit EngineScript(const Opening& o) {
    w_.boolean(o.engine_is_initiator);
    w_.integral(o.keepalive, 0, 3);
    w_.integral(o.receive_timeout, 0, 3);
    w_.boolean(o.engine_features);
    w_.integral(static_cast<int>(o.payload), 0,
                static_cast<int>(fuzz::engine::PeerPayload::kLast));
  }

  EngineScript& step(fuzz::engine::Step s) {
    w_.integral(static_cast<int>(s), 0,
                static_cast<int>(fuzz::engine::Step::kLast));
    return *this;
  }
  EngineScript& open_command(int key) {
    step(fuzz::engine::Step::kOpenCommand);
    w_.integral(key, 0, 2);
    return *this;
  }
  EngineScript& handshake() { return step(fuzz::engine::Step::kHandshake); }
  // An `Open` on channel 1 for `key` with the right capability.
  EngineScript& open(int key) {
    message(fuzz::engine::MessageKind::kOpen);
    w_.integral(key, 0, 3);
    w_.integral(static_cast<int>(fuzz::engine::Capability::kRight), 0,
                static_cast<int>(fuzz::engine::Capability::kLast));
    return *this;
  }
  // `Options` on channel 1 naming "karvelo".
  EngineScript& options() {
    message(fuzz::engine::MessageKind::kOptions);
    w_.integral(1, 0, 3);
    w_.integral(0, 0, fuzz::engine::kNames.size());
    return *this;
  }
  // A payload of `size` << `shift` bytes.
  EngineScript& extension(int size, std::uint8_t fill, int shift = 0) {
    message(fuzz::engine::MessageKind::kExtension);
    w_.integral(0, 0, 7);  // the first name of the `Options`
    w_.integral(size, 0, 64);
    w_.integral(shift, 0, 14);
    w_.integral(fill, 0, 255);
    return *this;
  }
  EngineScript& close(int key) {
    message(fuzz::engine::MessageKind::kClose);
    w_.boolean(true);
    w_.integral(key, 0, 3);
    return *this;
  }
  // "karvelo" on the first channel.
  EngineScript& register_karvelo() {
    step(fuzz::engine::Step::kRegister);
    w_.integral(0, 0, 7);
    w_.integral(0, 0, fuzz::engine::kNames.size() - 1);
    return *this;
  }
  EngineScript& read_channel() {
    step(fuzz::engine::Step::kReadChannel);
    w_.integral(0, 0, 7);
    return *this;
  }
  EngineScript& take_payloads(int count) {
    step(fuzz::engine::Step::kTakePayloads);
    w_.integral(0, 0, 7);
    w_.integral(count, 1, 8);
    return *this;
  }
  EngineScript& handle_send(int size, std::uint8_t fill) {
    step(fuzz::engine::Step::kHandleSend);
    w_.integral(0, 0, 7);
    w_.integral(size, 0, 64);
    w_.boolean(false);
    w_.integral(fill, 0, 255);
    return *this;
  }
  // 0 deliver and close, 1 deliver acknowledged, 2 close after the peer,
  // 3 abort.
  EngineScript& control(int kind) {
    step(fuzz::engine::Step::kControl);
    w_.integral(0, 0, 7);
    w_.integral(kind, 0, 3);
    return *this;
  }
  EngineScript& wait(int ms) {
    step(fuzz::engine::Step::kWait);
    w_.integral(ms, 1, 4);
    return *this;
  }

  Bytes finish() const { return w_.finish(); }

 private:
  // A message on channel 1.
  void message(fuzz::engine::MessageKind kind) {
    step(fuzz::engine::Step::kMessage);
    w_.integral(fuzz::engine::kChannelSmall, 0,
                fuzz::engine::kChannelKinds - 1);
    w_.integral(static_cast<int>(kind), 0,
                static_cast<int>(fuzz::engine::MessageKind::kLast));
  }

  fuzz::FdpWriter w_;
};

// The channel up to an extension payload each way.
EngineScript& open_channel(EngineScript& s) {
  return s.open_command(0)
      .handshake()
      .open(0)
      .options()
      .register_karvelo()
      .read_channel()
      .extension(10, 'x')
      .take_payloads(1)
      .handle_send(5, 'y');
}

void engine_seeds() {
  using fuzz::engine::Step;
  const std::string target = "peer_protocol_fuzz";
  for (bool initiator : {false, true}) {
    const std::string role = initiator ? "_initiator" : "_responder";
    EngineScript::Opening plain{.engine_is_initiator = initiator};
    {
      // The peer closes the channel; the engine closes after the peer.
      EngineScript s(plain);
      open_channel(s).close(0).control(2).step(Step::kHalfClose);
      put(target, "close_after_peer" + role, s.finish());
    }
    {
      EngineScript s(plain);
      open_channel(s).control(0).step(Step::kHalfClose);
      put(target, "deliver_and_close" + role, s.finish());
    }
    {
      EngineScript s(plain);
      open_channel(s).control(1).wait(4);
      put(target, "deliver_acknowledged" + role, s.finish());
    }
    {
      EngineScript s(plain);
      open_channel(s).control(3);
      put(target, "abort" + role, s.finish());
    }
    {
      // Keepalives every 2 ms, silence for 15 ms ends the connection.
      EngineScript s({.engine_is_initiator = initiator,
                      .keepalive = 0,
                      .receive_timeout = 1,
                      .engine_features = true,
                      .payload = fuzz::engine::PeerPayload::kFeatures});
      open_channel(s).wait(4).wait(4).wait(4).wait(4).wait(4);
      put(target, "timers" + role, s.finish());
    }
    {
      // Five payloads of 1 MiB that nobody takes fill the inbound budget:
      // reading pauses, silence is then no timeout, and taking the payloads
      // lets reading go on.
      EngineScript s({.engine_is_initiator = initiator, .receive_timeout = 1});
      open_channel(s);
      for (int i = 0; i < 5; ++i) s.extension(64, 'z', 14);
      s.wait(4).wait(4).wait(4).wait(4).wait(4).take_payloads(8).wait(4);
      put(target, "inbound_budget" + role, s.finish());
    }
  }
}

TestHeader link(std::string_view name, char type, std::string_view to) {
  TestHeader h(name, type, 0);
  h.set(archive::kLinkname, to);
  return h;
}

// Appends `count` more copies of the last block, as a repeat record.
void repeat_last_block(TestArchive& a, std::size_t count) {
  a.raw(fuzz::repeat_record(archive::kBlockSize, count));
}

// Eleven octal digits and a NUL, as a sparse record's field.
void octal12(std::uint8_t* at, std::uint64_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%011llo",
                static_cast<unsigned long long>(value));
  std::memcpy(at, digits, 12);
}

// A GNU sparse file of `runs` data runs of one block each, one block apart,
// its map spread over the header and extension blocks, the data blocks
// given as one block and a repeat record.
void many_runs(TestArchive& a, std::size_t runs) {
  const std::size_t block = archive::kBlockSize;
  TestHeader h("sparse/runs", 'S', runs * block);
  Bytes extensions;
  for (std::size_t i = 0; i < runs; ++i) {
    std::uint8_t record[24];
    octal12(record, 2 * i * block);
    octal12(record + 12, block);
    if (i < 4) {
      for (std::size_t b = 0; b < sizeof record; ++b)
        h.byte(archive::kSparse.offset + i * 24 + b, record[b]);
      continue;
    }
    const std::size_t k = (i - 4) % archive::kSparseRecordsPerExtension;
    if (k == 0) {
      // The block before this one says another follows.
      if (!extensions.empty())
        extensions[extensions.size() - block +
                   archive::kExtensionIsExtendedOffset] = 1;
      extensions.resize(extensions.size() + block, 0);
    }
    std::memcpy(extensions.data() + extensions.size() - block + k * 24, record,
                sizeof record);
  }
  if (runs > 4) h.byte(archive::kIsExtended.offset, 1);
  h.octal(archive::kRealSize, 2 * runs * block);
  a.header(h).raw(extensions).data(std::string(block, 'r'));
  repeat_last_block(a, runs - 1);
}

void archive_seeds() {
  std::vector<std::pair<std::string, TestArchive>> seeds;
  {
    // A sparse map of 214 runs: the header's four and ten extension blocks.
    TestArchive a;
    many_runs(a, 4 + 10 * archive::kSparseRecordsPerExtension);
    a.file("after", "the sparse one");
    a.end();
    seeds.emplace_back("gnu_sparse_many_runs", a);
  }
  {
    // Files of several parts: 1.3 MiB, 300 KiB, and 350 KiB whose size
    // comes from a pax record.
    const std::string block(archive::kBlockSize, 'z');
    TestArchive a;
    a.entry(TestHeader("big/", '5', 0), "");
    a.entry(TestHeader("big/file", '0', 2600 * block.size()), block);
    repeat_last_block(a, 2599);
    a.entry(TestHeader("big/under", '0', 600 * block.size()), block);
    repeat_last_block(a, 599);
    std::string pax = pax_record("size", std::to_string(700 * block.size()));
    a.entry(
        TestHeader("PaxHeaders/p", 'x', pax.size(), TestHeader::Magic::kUstar),
        pax);
    a.entry(TestHeader("big/pax", '0', 0, TestHeader::Magic::kUstar), block);
    repeat_last_block(a, 699);
    a.file("small", "after the long ones");
    a.end();
    seeds.emplace_back("long_files", a);
  }
  {
    TestArchive a;
    a.entry(TestHeader("dir/", '5', 0), "");
    a.file("dir/file", "hello\n");
    a.entry(link("dir/sym", '2', "file"), "");
    a.entry(link("dir/hard", '1', "dir/file"), "");
    a.end();
    seeds.emplace_back("tree", a);
  }
  {
    TestArchive a;
    std::string name(150, 'n');
    a.long_record('L', name);
    a.long_record('K', "target/" + std::string(120, 'k'));
    a.entry(link("short", '2', ""), "");
    a.long_record('L', name + "/file");
    a.file("x", "long");
    a.end();
    seeds.emplace_back("long_names", a);
  }
  {
    TestArchive a;
    std::string pax = pax_record("path", "pax/path/file") +
                      pax_record("mtime", "1.5") +
                      pax_record("SCHILY.xattr.user.a", "b");
    a.entry(
        TestHeader("PaxHeaders/x", 'x', pax.size(), TestHeader::Magic::kUstar),
        pax);
    a.file("x", "pax content", TestHeader::Magic::kUstar);
    std::string global = pax_record("comment", "global");
    a.entry(
        TestHeader("GlobalHead", 'g', global.size(), TestHeader::Magic::kUstar),
        global);
    TestHeader prefixed("name", '0', 3, TestHeader::Magic::kUstar);
    prefixed.set(archive::kPrefix, "some/prefix");
    a.entry(prefixed, "abc");
    a.end();
    seeds.emplace_back("pax_ustar", a);
  }
  {
    TestArchive a;
    a.file("../escape", "no");
    a.file("/abs/file", "abs");
    a.file("./", "");
    a.entry(link("up", '2', "../outside"), "");
    a.file("up/secret", "overwritten");
    a.entry(link("hard", '1', "../outside/secret"), "");
    a.entry(link("abs", '1', "/etc/hostname"), "");
    a.entry(TestHeader("up", '5', 0), "");
    a.end();
    seeds.emplace_back("escapes", a);
  }
  {
    // Nested folders with their own permissions, set deepest first once
    // the archive has ended.
    TestArchive a;
    const std::pair<const char*, int> folders[] = {
        {"d/", 0755}, {"d/e/", 0555}, {"d/e/f/", 0700}, {"d/g/", 0750}};
    for (const auto& [name, mode] : folders) {
      TestHeader h(name, '5', 0);
      h.octal(archive::kMode, mode);
      a.entry(h, "");
    }
    a.file("d/e/f/file", "deep");
    a.end();
    seeds.emplace_back("nested_modes", a);
  }
  {
    // Into the obstacles extract_fuzz puts into its target: each entry
    // alone, since the first refused one ends the extraction.
    const std::pair<const char*, TestArchive (*)()> obstacles[] = {
        {"obstacle_ro", [] { return TestArchive().file("ro/new", "n"); }},
        {"obstacle_ro_dir",
         [] { return TestArchive().entry(TestHeader("ro/d/", '5', 0), ""); }},
        {"obstacle_locked",
         [] { return TestArchive().file("locked/a/b", "n"); }},
        {"obstacle_file", [] { return TestArchive().file("file", "over"); }},
        {"obstacle_file_dir",
         [] { return TestArchive().entry(TestHeader("file/", '5', 0), ""); }},
        {"obstacle_out", [] { return TestArchive().file("out/secret", "x"); }},
        {"obstacle_abs",
         [] { return TestArchive().entry(link("abs/l", '2', "x"), ""); }},
        {"obstacle_hard",
         [] { return TestArchive().entry(link("h", '1', "ro/x"), ""); }},
        {"obstacle_ro_file", [] { return TestArchive().file("ro/x", "over"); }},
        {"obstacle_ro_hard",
         [] { return TestArchive().entry(link("ro/h", '1', "file"), ""); }},
        {"obstacle_ro_symlink",
         [] { return TestArchive().entry(link("ro/s", '2', "x"), ""); }},
        {"hard_missing",
         [] { return TestArchive().entry(link("h", '1', "missing"), ""); }},
        {"hard_empty",
         [] { return TestArchive().entry(link("h", '1', ""), ""); }},
    };
    for (const auto& [name, make] : obstacles) {
      TestArchive a = make();
      a.end();
      seeds.emplace_back(name, a);
    }
  }
  {
    TestArchive a;
    TestHeader old("olddir/", '0', 0, TestHeader::Magic::kNone);
    a.entry(old, "");
    a.entry(TestHeader("fifo", '6', 0), "");
    a.entry(TestHeader("dev", '3', 0), "");
    TestHeader ro("ro", '5', 0);
    ro.octal(archive::kMode, 0555);
    a.entry(ro, "");
    a.file("ro/inner", "x");
    TestHeader odd("modes", '0', 1);
    odd.octal(archive::kMode, 04755);
    odd.octal(archive::kMtime, 0);
    a.entry(odd, "y");
    a.end();
    seeds.emplace_back("kinds_and_modes", a);
  }
  {
    TestArchive a;
    a.file("truncated", std::string(700, 't'));
    Bytes cut = a.bytes();
    cut.resize(cut.size() - 300);
    put("archive_reader_fuzz", "truncated", cut);
    put("extract_fuzz", "truncated", cut);
  }
  for (const auto& [name, archive] : seeds) {
    put("archive_reader_fuzz", name, archive.bytes());
    put("extract_fuzz", name, archive.bytes());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  g_root = argv[1];
  token_seeds();
  noise_seeds();
  message_seeds();
  frame_seeds();
  step_seeds("channel_fuzz");
  step_seeds("extension_stream_fuzz");
  engine_seeds();
  verify_seeds();
  archive_seeds();
  return 0;
}
