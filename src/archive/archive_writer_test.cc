/*
 * Appends entries to an ArchiveWriter over in-memory sinks and checks two things: the size of each
 * write in order, and the archive that parse_archive reads back. Most tests go through
 * append_file, which pairs a header with a MemorySource and runs the append coroutine to its end
 * before the next statement. RecordingSink exposes its writes one by one and can be set to fail at
 * a chosen index, so the tests can tell how an entry was split as well as which bytes came out.
 * The later tests cover finish_archive and release, which must put at most one end marker into the
 * sink between them.
 */
#include "archive/archive_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/tar_test_util.h"
#include "archive/writer_testing.h"

namespace karvelo::archive {
namespace {

using read_testing::MemorySource;
using testing::parse_archive;
using testing::RecordingSink;
using testing::run_task;

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Leaves the name empty, since append_data is given the path separately.
TarHeader file_header(std::uint64_t size) {
  TarHeader h;
  h.set_mode(S_IFREG | 0644);
  h.set_size(size);
  h.set_entry_type(kTypeRegular);
  return h;
}

// The coroutine refers to these parameters and to the lambda by reference. That holds because
// run_task completes it inside the return expression, while all of them are still alive.
Result<void> append_file(ArchiveWriter& w, std::string path, std::string data) {
  return run_task([&]() -> asio::awaitable<Result<void>> {
    TarHeader h = file_header(data.size());
    MemorySource source(read_testing::Bytes(data.begin(), data.end()));
    co_return co_await w.append_data(h, path, source);
  }());
}

TEST(ArchiveWriterTest, DataGoesInFilledBuffersThenOnePadding) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> writes;
  };
  // The sizes follow from 512-byte blocks and 8192-byte buffers. For 20000 bytes, two full buffers
  // leave 3616; 20000 is 39 blocks and 32 bytes, so 480 bytes of padding complete the last block.
  const Case cases[] = {
      {"empty file: header only", 0, {512}},
      {"one block: no padding", 512, {512, 512}},
      {"one byte over", 513, {512, 513, 511}},
      {"several buffers", 20000, {512, 8192, 8192, 3616, 480}},
      {"exactly one buffer", 8192, {512, 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    ArchiveWriter w(sink);
    std::string data(c.size, 'x');
    // The pattern repeats every 26 bytes and 8192 is not a multiple of 26, so the second buffer
    // starts at 'c' and not 'a'. A repeated or swapped buffer therefore changes the text.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    ASSERT_TRUE(append_file(w, "./f", data).ok());
    EXPECT_EQ(sink.sizes(), c.writes);
    auto parsed = parse_archive(sink.bytes());
    ASSERT_EQ(parsed.entries.size(), 1u);
    EXPECT_EQ(parsed.entries[0].name, "f");
    EXPECT_EQ(parsed.entries[0].data, data);
    // Padding is zero bytes.
    auto all = sink.bytes();
    EXPECT_EQ(all.size() % 512, 0u);
    EXPECT_TRUE(std::all_of(all.begin() + 512 + c.size, all.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

// The path is 102 bytes long, but its leading "./" is dropped from the entry name, and the
// remaining 100 bytes exactly fill the field.
TEST(ArchiveWriterTest, HundredByteNameFitsWithoutLongNameRecord) {
  RecordingSink sink;
  ArchiveWriter w(sink);
  std::string name(100, 'n');
  ASSERT_TRUE(append_file(w, "./" + name, "").ok());
  ASSERT_EQ(sink.sizes(), std::vector<std::size_t>{512});
  // Byte 101 is the first digit of the mode field, "0100644", so a '0' there shows that the name
  // runs right up to the next field.
  EXPECT_EQ(as_text(sink.writes[0]).substr(0, 101), name + '0');  // no NUL
}

TEST(ArchiveWriterTest, HundredAndOneByteNameGetsLongNameRecord) {
  RecordingSink sink;
  ArchiveWriter w(sink);
  std::string name(101, 'n');
  name[97] = 'z';  // the first byte that no longer fits the entry's own name
  ASSERT_TRUE(append_file(w, "./" + name, "data").ok());

  // Record header, the path, its NUL, padding; then the entry.
  EXPECT_EQ(sink.sizes(),
            (std::vector<std::size_t>{512, 103, 1, 408, 512, 4, 508}));
  // The argument is the path length without its NUL: 2 + 101 = 103. The record's size field then
  // says 104, and 408 bytes of padding bring that to one block.
  TarHeader record = TarHeader::long_name_record(103);
  EXPECT_EQ(sink.writes[0], std::vector<std::uint8_t>(record.as_bytes().begin(),
                                                      record.as_bytes().end()));
  EXPECT_EQ(as_text(sink.writes[1]), "./" + name);
  EXPECT_EQ(as_text(sink.writes[2]), std::string(1, '\0'));

  auto parsed = parse_archive(sink.bytes());
  ASSERT_EQ(parsed.entries.size(), 1u);
  // The record carries the path as given, with its "./", and the reader prefers it to the entry's
  // own name. That name comes from the first 100 bytes of the path, which are "./" and 98 bytes of
  // the name.
  EXPECT_EQ(parsed.entries[0].name, "./" + name);
  EXPECT_EQ(parsed.entries[0].header_name, name.substr(0, 98));
  EXPECT_EQ(parsed.entries[0].data, "data");
}

TEST(ArchiveWriterTest, CutNameThatEndsInDotDotFallsBackToItsFolder) {
  RecordingSink sink;
  ArchiveWriter w(sink);
  // The cut after 100 bytes leaves ".." of the name "..file".
  std::string path = "./" + std::string(95, 'd') + "/..file";
  // "./", 95 letters and a slash take 98 bytes, so the cut falls just after the two dots. A
  // component ".." is refused in a name, hence the shorter name that ends at the folder's slash.
  ASSERT_TRUE(append_file(w, path, "").ok());
  auto parsed = parse_archive(sink.bytes());
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].name, path);
  EXPECT_EQ(parsed.entries[0].header_name, std::string(95, 'd') + "/");
}

TEST(ArchiveWriterTest, NameErrorsWriteNothing) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // In the long parent case the ".." lies beyond the first 100 bytes, so a check of the cut name
  // alone would miss it. The nul case passes a length of 5 because the string would otherwise stop
  // at the NUL.
  const Case cases[] = {
      {"parent", "./a/../b",
       "paths in archives must not have `..` when setting path for ./a/../b"},
      {"long parent", "./" + std::string(120, 'a') + "/../b",
       "paths in archives must not have `..` when setting path for ./" +
           std::string(120, 'a') + "/../b"},
      {"nul", std::string("./a\0b", 5),
       "provided value contains a nul byte when setting path for ./a\\x00b"},
      {"absolute", "/etc/passwd",
       "paths in archives must be relative when setting path for "
       "/etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    ArchiveWriter w(sink);
    auto r = append_file(w, c.path, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // Not even a long-name record may go out before the path is accepted, or it would stand in the
    // archive without its entry.
    EXPECT_TRUE(sink.writes.empty());
    // Naming alone, which writes nothing, fails the same way.
    auto named = ArchiveWriter::name_entry(file_header(1), c.path);
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().message(), c.error);
  }
}

// Each error already says what failed, so the writer adds no layer of its
// own, wherever in the entry it comes.
TEST(ArchiveWriterTest, SourceAndSinkErrorsComeUnchanged) {
  struct Case {
    const char* name;
    bool source_fails;
    std::optional<std::size_t> sink_fails_at;  // the write that fails
    std::string error;
  };
  // With ten bytes of content, write 0 is the header, write 1 the data and write 2 the 502 bytes
  // of padding.
  const Case cases[] = {
      {"source fails", true, std::nullopt, "Input/output error (os error 5)"},
      {"sink fails on the header", false, 0, "Broken pipe (os error 32)"},
      {"sink fails on the data", false, 1, "Broken pipe (os error 32)"},
      {"sink fails on the padding", false, 2, "Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    sink.fail_at = c.sink_fails_at;
    ArchiveWriter w(sink);
    auto r = run_task([&]() -> asio::awaitable<Result<void>> {
      TarHeader h = file_header(10);
      const std::string digits = "0123456789";
      MemorySource source(read_testing::Bytes(digits.begin(), digits.end()));
      // The source hands out all ten bytes first and fails on the read after them, so the error is
      // seen only if the writer reads on past the declared size.
      if (c.source_fails) source.error_at_end = Error::os(EIO);
      co_return co_await w.append_data(h, "./f", source);
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.error);
  }
}

TEST(ArchiveWriterTest, FinishWritesTheMarkerOnce) {
  RecordingSink sink;
  ArchiveWriter w(sink);
  EXPECT_TRUE(run_task(w.finish_archive()).ok());
  EXPECT_TRUE(run_task(w.finish_archive()).ok());
  run_task(w.release());
  // The marker is two zero blocks sent as one write; the second finish and the release add
  // nothing.
  ASSERT_EQ(sink.sizes(), std::vector<std::size_t>{1024});
  EXPECT_EQ(sink.writes[0], std::vector<std::uint8_t>(1024, 0));
}

TEST(ArchiveWriterTest, FailedMarkerIsNotTriedAgain) {
  RecordingSink sink;
  sink.fail_at = 0;
  ArchiveWriter w(sink);
  EXPECT_FALSE(run_task(w.finish_archive()).ok());
  EXPECT_TRUE(w.finished());
  // Success here means only that there is nothing left to do; the marker did not reach the sink.
  EXPECT_TRUE(run_task(w.finish_archive()).ok());
  run_task(w.release());
  EXPECT_EQ(sink.writes.size(), 1u);
}

TEST(ArchiveWriterTest, ReleaseAfterFailedAppendWritesTheMarker) {
  RecordingSink sink;
  ArchiveWriter w(sink);
  ASSERT_TRUE(append_file(w, "./a", "aaa").ok());
  // The refused path writes nothing, so the stream still ends on a block boundary after "a" and
  // the marker can follow it.
  ASSERT_FALSE(append_file(w, "./../b", "bbb").ok());
  run_task(w.release());
  EXPECT_TRUE(w.released());
  auto parsed = parse_archive(sink.bytes());
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].name, "a");
  EXPECT_TRUE(parsed.ended_with_marker);

  auto r = append_file(w, "./c", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "archive writer already released");
}

TEST(ArchiveWriterTest, ReleaseDropsAnOwnedSink) {
  // The counters live outside the sink, because release destroys it before they are read.
  struct CountingSink final : ByteSink {
    explicit CountingSink(int& alive, std::size_t& bytes)
        : alive(alive), bytes(bytes) {
      ++alive;
    }
    ~CountingSink() override { --alive; }
    asio::awaitable<Result<std::size_t>> write(
        std::span<const std::uint8_t> buffer) override {
      bytes += buffer.size();
      co_return buffer.size();
    }
    int& alive;
    std::size_t& bytes;
  };
  int alive = 0;
  std::size_t bytes = 0;
  ArchiveWriter w(std::make_unique<CountingSink>(alive, bytes));
  ASSERT_EQ(alive, 1);
  run_task(w.release());
  // The writer is still in scope, so the count fell through release and not through the writer's
  // destructor.
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(bytes, 1024u);
}

}  // namespace
}  // namespace karvelo::archive
