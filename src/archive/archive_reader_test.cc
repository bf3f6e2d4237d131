/*
 * Runs the tar reader over archives held in memory, some written by GNU tar and others built
 * header by header, and checks the entries or the exact error that come out. The stream tests go
 * through `read_all`, which plays the caller: it asks for an entry, reads its content to the end,
 * and repeats until the archive ends or fails. It keeps plain copies, so the results can be
 * compared after the reader and its source are gone. The number and pax parsers are also called
 * directly. For sparse archives, `sparse_header` and `extension_block` lay out the map by hand,
 * which allows maps that are deliberately invalid.
 */
#include "archive/archive_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/tar_test_util.h"

namespace karvelo::archive {
namespace {

using read_testing::Bytes;
using read_testing::bytes_of;
using read_testing::MemorySource;
using read_testing::run_task;
using read_testing::ScratchDir;
using read_testing::TestArchive;
using read_testing::TestHeader;

// What a test keeps of one entry: its fields and all of its data bytes.
struct ReadEntry {
  std::string path;
  // No link name and an empty link name are different results, and the precedence test relies on
  // the difference.
  std::optional<std::string> link;
  std::uint64_t size;
  char type;
  std::vector<Segment> segments;
  std::string data;  // the data runs, read in full
};

// Reads every entry of `bytes`, with reads split at `piece` bytes; the
// error, if any, ends the list.
struct ReadAll {
  // Holds the entries finished before an error. An entry whose content fails partway is not added.
  std::vector<ReadEntry> entries;
  std::optional<Error> error;
};

// `piece` caps what the source gives per read, so a small value exercises the reader's handling of
// short reads. With `read_content` false the data stays in the stream, and the next `next_entry`
// has to skip it.
ReadAll read_all(const Bytes& bytes, std::size_t piece = SIZE_MAX,
                 bool read_content = true) {
  MemorySource source(bytes, piece);
  // A coroutine lambda reaches its captures through the lambda object, which lives until the end
  // of this statement. That is long enough because `run_task` returns the finished result within
  // it.
  return run_task([&]() -> asio::awaitable<ReadAll> {
    ReadAll out;
    ArchiveReader reader(source);
    while (true) {
      auto next = co_await reader.next_entry();
      if (!next) {
        out.error = std::move(next).error();
        break;
      }
      if (!*next) break;
      const Entry& e = **next;
      // The fields are copied while the entry is at hand; the data string starts empty and is
      // filled by the loop below.
      ReadEntry r{e.path(), e.link_name(), e.size(),
                  e.type(), e.segments(),  ""};
      while (read_content) {
        // 1000 is not a multiple of the block size, so reads fall across block edges and across
        // the joins between sparse runs.
        std::uint8_t buf[1000];
        auto n = co_await reader.read_content(buf);
        if (!n) {
          out.error = std::move(n).error();
          co_return out;
        }
        if (*n == 0) break;
        r.data.append(reinterpret_cast<char*>(buf), *n);
      }
      out.entries.push_back(std::move(r));
    }
    co_return out;
  }());
}

std::string error_text(const ReadAll& r) {
  return r.error ? r.error->message() : "(no error)";
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 23 bytes, which does not divide 512: byte 512 is 'g', not 'a'. A
  // block that is lost, repeated or shifted therefore changes the text.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(ArchiveReaderTest, ReadsGnuTarArchivesInEveryReadSplit) {
  ScratchDir dir;
  // With the directory part of 66 bytes, a slash and 60 more, the file's path has 127 bytes, too
  // long for a header's 100-byte name field. Each of the three formats has its own way to store
  // it.
  const std::string long_dir = "t/sub/" + std::string(60, 'd');
  std::filesystem::create_directories(dir / long_dir);
  const std::string long_name = long_dir + "/" + std::string(60, 'n');
  read_testing::write_file(dir / "t/empty", "");
  read_testing::write_file(dir / "t/block", pattern(512));
  read_testing::write_file(dir / "t/sub/odd", pattern(513));
  read_testing::write_file(dir / long_name, "long");
  for (const char* format : {"gnu", "ustar", "posix"}) {
    // The 127-byte name: a long-name record, a prefix split, a pax path.
    const Bytes archive = read_testing::gnu_tar(
        dir.path(),
        std::string("--format=") + format + " --sort=name -cf a.tar t",
        "a.tar");
    ASSERT_FALSE(archive.empty()) << format;
    // One byte at a time makes the header loop run 512 times, 7 does not divide a block, 512
    // matches it, and 100000 is larger than the reader's own buffer.
    for (std::size_t piece : {1u, 7u, 512u, 100000u}) {
      SCOPED_TRACE(std::string(format) + " piece " + std::to_string(piece));
      const ReadAll r = read_all(archive, piece);
      ASSERT_FALSE(r.error) << r.error->chain();
      // Four files and three directories: "t/", "t/sub/" and the long one. The records that carry
      // long names must not show up as entries of their own.
      ASSERT_EQ(r.entries.size(), 7u);
      std::map<std::string, ReadEntry> by_path;
      for (const auto& e : r.entries) by_path[e.path] = e;
      EXPECT_EQ(by_path.at("t/").type, '5');
      EXPECT_EQ(by_path.at("t/empty").data, "");
      EXPECT_EQ(by_path.at("t/block").data, pattern(512));
      EXPECT_EQ(by_path.at("t/sub/odd").size, 513u);
      EXPECT_EQ(by_path.at("t/sub/odd").data, pattern(513));
      EXPECT_EQ(by_path.at(long_name).data, "long");
    }
  }
}

TEST(ArchiveReaderTest, ReadsGnuSparseFileAsRunsAndHoles) {
  ScratchDir dir;
  const std::string path = dir / "sparse";
  // The expected file is 3 MiB of zero bytes, with two short pieces of text copied in at the
  // offsets written below.
  std::string expected(3 * 1024 * 1024, '\0');
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The first offset lies on a block boundary and the second does not. Everything around the two
    // writes is left unwritten, so the file system can keep it as holes.
    for (std::size_t at :
         {std::size_t{1024 * 1024}, std::size_t{2 * 1024 * 1024 + 100}}) {
      std::fseek(f, static_cast<long>(at), SEEK_SET);
      std::fwrite("DATA", 1, 4, f);
      expected.replace(at, 4, "DATA");
    }
    // Closing writes out what stdio still holds. The truncate then extends the file to 3 MiB,
    // which leaves an unwritten stretch after the last data.
    std::fclose(f);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(expected.size())), 0);
  }
  const Bytes archive = read_testing::gnu_tar(
      dir.path(), "--format=gnu --sparse -cf s.tar sparse", "s.tar");
  const ReadAll r = read_all(archive, 333);
  ASSERT_FALSE(r.error) << r.error->chain();
  ASSERT_EQ(r.entries.size(), 1u);
  const ReadEntry& e = r.entries[0];
  EXPECT_EQ(e.type, 'S');
  EXPECT_EQ(e.size, expected.size());
  std::string rebuilt;
  std::size_t data_at = 0;
  bool saw_hole = false;
  // Rebuilds the file as a caller would: holes become zero bytes, and data runs are taken one
  // after another from the content, which holds no trace of the holes.
  for (const Segment& s : e.segments) {
    if (s.kind == Segment::Kind::kHole) {
      saw_hole = true;
      rebuilt.append(s.length, '\0');
    } else {
      rebuilt.append(e.data, data_at, s.length);
      data_at += s.length;
    }
  }
  // Without this, an archive that stored the file whole would pass the test without using the
  // sparse map.
  EXPECT_TRUE(saw_hole);
  // The data runs must account for every byte read, with none left over.
  EXPECT_EQ(data_at, e.data.size());
  EXPECT_EQ(rebuilt, expected);
}

TEST(ArchiveReaderTest, EndsAtFirstZeroBlockOrCleanEnd) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t entries;
  };
  // No end marker is written by `file` alone, so the zero block added next is the first one in the
  // stream.
  Bytes garbage_after = TestArchive().file("a", "x").bytes();
  garbage_after.resize(garbage_after.size() + 512);  // one zero block
  // These 100 bytes are less than a header. Had the reader gone past the zero block, it would have
  // failed with a cut header.
  garbage_after.resize(garbage_after.size() + 100, 0xAB);
  // In the last case a long name waits for an entry that never comes. The stream still ends at a
  // header boundary, so the record is dropped without an error.
  const Case cases[] = {
      {"empty stream", {}, 0},
      {"marker", TestArchive().file("a", "x").end().bytes(), 1},
      {"no marker, clean end at header", TestArchive().file("a", "x").bytes(),
       1},
      {"bytes after the first zero block stay unread", garbage_after, 1},
      {"ends after a long name record",
       TestArchive().file("a", "").long_record('L', "x").bytes(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadAll r = read_all(c.bytes);
    EXPECT_FALSE(r.error) << error_text(r);
    EXPECT_EQ(r.entries.size(), c.entries);
  }
}

TEST(ArchiveReaderTest, SkipsContentTheCallerLeftUnread) {
  // 70000 bytes are padded to 70144, more than twice the reader's skip buffer. With the source
  // giving at most 5000 bytes a time, the skip has to loop many times.
  const Bytes archive =
      TestArchive().file("a", pattern(70000)).file("b", "second").end().bytes();
  const ReadAll r = read_all(archive, 5000, /*read_content=*/false);
  ASSERT_FALSE(r.error) << error_text(r);
  ASSERT_EQ(r.entries.size(), 2u);
  // The second header is found only if the skip stopped exactly at the end of the padding.
  EXPECT_EQ(r.entries[1].path, "b");
  EXPECT_EQ(r.entries[1].size, 6u);
}

TEST(ArchiveReaderTest, ContentSizesAtBlockEdges) {
  // These are the sizes where rounding can go wrong: 0 takes no data block, 1 to 512 take one, 513
  // and 1024 take two. The entry that follows shows whether the next header was looked for in the
  // right place.
  for (std::size_t n : {0u, 1u, 511u, 512u, 513u, 1024u}) {
    SCOPED_TRACE(n);
    const Bytes archive =
        TestArchive().file("f", pattern(n)).file("next", "z").end().bytes();
    const ReadAll r = read_all(archive, 100);
    ASSERT_FALSE(r.error) << error_text(r);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].data, pattern(n));
    EXPECT_EQ(r.entries[1].data, "z");
  }
}

TEST(ArchiveReaderTest, PathAndLinkNamePrecedence) {
  // The second record has a key that must not disturb the path lookup.
  const std::string pax = read_testing::pax_record("path", "from/pax") +
                          read_testing::pax_record("SCHILY.xattr.user.k", "v");
  struct Case {
    const char* name;
    Bytes bytes;
    std::string path;
    std::optional<std::string> link;
  };
  // The cases go from the plain header up to the records that override it. In the one with a NUL,
  // the length 15 is given explicitly because a string made from the bare literal would stop at
  // "safe" and leave nothing to cut.
  const Case cases[] = {
      {"header name", TestArchive().file("plain", "").bytes(), "plain",
       std::nullopt},
      {"ustar prefix joined",
       TestArchive()
           .header(TestHeader("name", '0', 0, TestHeader::Magic::kUstar)
                       .set(kPrefix, "pre/fix"))
           .bytes(),
       "pre/fix/name", std::nullopt},
      {"prefix ignored for gnu",
       TestArchive()
           .header(TestHeader("name", '0', 0).set(kPrefix, "pre"))
           .bytes(),
       "name", std::nullopt},
      {"pax path overrides header",
       TestArchive()
           .entry(TestHeader("PaxHeaders/x", 'x', pax.size(),
                             TestHeader::Magic::kUstar),
                  pax)
           .file("short", "")
           .bytes(),
       "from/pax", std::nullopt},
      {"long name overrides pax and header",
       TestArchive()
           .long_record('L', "from/long")
           .entry(TestHeader("PaxHeaders/x", 'x', pax.size()), pax)
           .file("short", "")
           .bytes(),
       "from/long", std::nullopt},
      {"long name cut at its first nul",
       TestArchive()
           .long_record('L', std::string("safe\0../../evil", 15))
           .file("short", "")
           .bytes(),
       "safe", std::nullopt},
      {"link field",
       TestArchive()
           .header(TestHeader("l", '2', 0).set(kLinkname, "target"))
           .bytes(),
       "l", "target"},
      {"long link name overrides field",
       TestArchive()
           .long_record('K', "long/target")
           .header(TestHeader("l", '2', 0).set(kLinkname, "short"))
           .bytes(),
       "l", "long/target"},
      {"empty long link name is a link name",
       TestArchive()
           .long_record('K', "")
           .header(TestHeader("l", '2', 0))
           .bytes(),
       "l", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadAll r = read_all(c.bytes);
    ASSERT_FALSE(r.error) << error_text(r);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, c.path);
    // Compares optionals, so a missing link name does not match an empty one.
    EXPECT_EQ(r.entries[0].link, c.link);
  }
  // A pax path is cut at its first NUL too.
  const std::string nul_pax =
      read_testing::pax_record("path", std::string("ok\0/etc/x", 9));
  // The 9 bytes of the value are "ok", a NUL and "/etc/x". The record is well formed, as its
  // length covers all of them; the cut happens only when the path is taken from it.
  const ReadAll r =
      read_all(TestArchive()
                   .entry(TestHeader("p", 'x', nul_pax.size()), nul_pax)
                   .file("short", "")
                   .bytes());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "ok");
}

TEST(ArchiveReaderTest, RecordsOfHeadersWithoutMagicAreEntries) {
  const ReadAll r = read_all(
      TestArchive()
          .entry(TestHeader("././@LongLink", 'L', 4, TestHeader::Magic::kNone),
                 "abc")
          .file("f", "")
          .bytes());
  ASSERT_FALSE(r.error) << error_text(r);
  // The type 'L' header carries no magic, so it is returned as an entry and its data is content.
  // The file after it therefore keeps the name from its own header and does not become "abc".
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].type, 'L');
  EXPECT_EQ(r.entries[1].path, "f");
}

TEST(ArchiveReaderTest, ChecksumWithSixDigitsNulAndSpaceIsAccepted) {
  // TestHeader writes exactly that form.
  const Bytes header = TestHeader("f", '0', 0).finish();
  EXPECT_EQ(header[kChecksum.offset + 6], 0);
  EXPECT_EQ(header[kChecksum.offset + 7], ' ');
  // Number parsing stops at the NUL, so the space behind it is not seen. The archive is this one
  // block, and its end is a clean end at a header boundary.
  const ReadAll r = read_all(header);
  EXPECT_FALSE(r.error) << error_text(r);
  EXPECT_EQ(r.entries.size(), 1u);
}

TEST(ArchiveReaderTest, ReadsBase256Numbers) {
  struct Case {
    const char* name;
    Bytes field;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  auto b256 = [](std::initializer_list<std::uint8_t> bytes) {
    return Bytes(bytes);
  };
  // The fields are 12 bytes long, so the value sits in the last eight. In the third case all eight
  // are 0xFF, the largest value accepted; in the fourth a 1 just above them stands for 2^64. In
  // the last case the first byte has both the marker and the sign bit set.
  const Case cases[] = {
      {"small", b256({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x58}), 600, ""},
      {"eight GiB", b256({0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0}),
       8589934592ull, ""},
      {"full 64 bits",
       b256({0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       ~std::uint64_t{0}, ""},
      {"wider than 64 bits", b256({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}),
       std::nullopt,
       "numeric field holds a base-256 number wider than 64 bits"},
      {"negative",
       b256({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xF6}),
       std::nullopt, "numeric field holds a negative base-256 number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read_number(c.field);
    if (c.value) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
  // Times before the epoch: our writer's form and GNU tar's negative form.
  auto ours = read_signed_number(
      b256({0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF6}));
  ASSERT_TRUE(ours.ok());
  // This field has the sign bit clear and holds 2^64 - 10 as a positive number; taken as two's
  // complement, that is -10. `read_number` would return the large value.
  EXPECT_EQ(*ours, -10);
  auto gnu = read_signed_number(b256({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xF6}));
  ASSERT_TRUE(gnu.ok());
  // Here the sign bit is set and the four leading bytes are pure sign extension, so the value fits
  // and comes out the same as in the other form.
  EXPECT_EQ(*gnu, -10);
}

TEST(ArchiveReaderTest, ReadsEntryWithBase256Size) {
  TestHeader h("big", '0', 0);
  // The length 12 is passed because the field contains NULs. Its last two bytes are 2 * 256 + 88 =
  // 600, which replaces the size of 0 given above.
  h.set(kSize, std::string_view("\x80\0\0\0\0\0\0\0\0\0\x02\x58", 12));
  const ReadAll r =
      read_all(TestArchive().entry(h, pattern(600)).end().bytes());
  ASSERT_FALSE(r.error) << error_text(r);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, 600u);
  EXPECT_EQ(r.entries[0].data, pattern(600));
}

TEST(ArchiveReaderTest, OctalNumberFields) {
  struct Case {
    const char* name;
    std::string field;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  // Lengths are spelled out so that the NULs become part of the field. The 22 sevens need 66 bits.
  // In the last case 0xC3 opens a two-byte sequence that "(" cannot finish, and the message shows
  // the replacement character in its place.
  const Case cases[] = {
      {"digits and nul", std::string("0000644\0", 8), 0644, ""},
      {"spaces trimmed", std::string(" 755 \0\0\0", 8), 0755, ""},
      {"stops at nul",
       std::string("17\0"
                   "99999",
                   8),
       017, ""},
      {"not octal", std::string("0000899\0", 8), std::nullopt,
       "numeric field was not a number: 0000899"},
      {"empty", std::string(8, '\0'), std::nullopt,
       "numeric field was not a number: "},
      {"too big", std::string("7777777777777777777777", 22), std::nullopt,
       "numeric field was not a number: 7777777777777777777777"},
      {"not utf-8", std::string("12\xC3(\0\0\0", 8), std::nullopt,
       "numeric field did not have utf-8 text: 12\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read_number(bytes_of(c.field));
    if (c.value) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// A GNU sparse header for `size` stored bytes, real size `real`, with the
// given map records in the header.
TestHeader sparse_header(
    std::uint64_t size, std::uint64_t real,
    std::vector<std::pair<std::uint64_t, std::uint64_t>> map,
    TestHeader::Magic magic = TestHeader::Magic::kGnu) {
  // `size` counts only the stored data, while `real` is the length of the file with its holes. The
  // two are set independently, so a test can make them disagree with the map.
  TestHeader h("sp", 'S', size, magic);
  // A record takes 24 bytes, the offset in the first 12 and the length in the rest. Slots not
  // written here are passed over by the reader, so a map may have fewer than four records.
  for (std::size_t i = 0; i < map.size(); ++i) {
    h.octal({kSparse.offset + i * 24, 12}, map[i].first);
    h.octal({kSparse.offset + i * 24 + 12, 12}, map[i].second);
  }
  h.octal(kRealSize, real);
  return h;
}

// An extension block with the given records and isextended flag.
Bytes extension_block(std::vector<std::pair<std::uint64_t, std::uint64_t>> map,
                      bool more) {
  // Zero bytes in the remaining slots mark them as unused.
  Bytes b(512, 0);
  for (std::size_t i = 0; i < map.size(); ++i) {
    // Eleven octal digits and the NUL that `snprintf` adds fill the 12-byte field exactly.
    std::snprintf(reinterpret_cast<char*>(&b[i * 24]), 12, "%011llo",
                  static_cast<unsigned long long>(map[i].first));
    std::snprintf(reinterpret_cast<char*>(&b[i * 24 + 12]), 12, "%011llo",
                  static_cast<unsigned long long>(map[i].second));
  }
  // The flag is the byte value 1 and not the character '1'; the reader compares with exactly that.
  b[kExtensionIsExtendedOffset] = more ? 1 : 0;
  return b;
}

TEST(ArchiveReaderTest, SparseMapWithExtensionBlocks) {
  // The four runs of 512 bytes, three here and one in the extension, make up the 2048 stored
  // bytes. The record {5000, 0} holds no data and only ends a hole, and the extension's run at
  // 19488 ends at the real size, 20000.
  TestHeader h = sparse_header(2048, 20000,
                               {{0, 512}, {1000, 512}, {3000, 512}, {5000, 0}});
  // Tells the reader that a block with more records follows the header, ahead of the data.
  h.byte(kIsExtended.offset, 1);
  const Bytes archive = TestArchive()
                            .header(h)
                            .raw(extension_block({{19488, 512}}, false))
                            .data(pattern(2048))
                            .file("after", "ok")
                            .end()
                            .bytes();
  const ReadAll r = read_all(archive, 100);
  ASSERT_FALSE(r.error) << error_text(r);
  ASSERT_EQ(r.entries.size(), 2u);
  // The first run ends at 512 and the next starts at 1000, which gives a hole of 488. Two holes
  // stand side by side near the end because the empty record at 5000 splits the gap and
  // neighbouring holes are not merged.
  const std::vector<Segment> expected = {
      {Segment::Kind::kData, 512},   {Segment::Kind::kHole, 488},
      {Segment::Kind::kData, 512},   {Segment::Kind::kHole, 1488},
      {Segment::Kind::kData, 512},   {Segment::Kind::kHole, 1488},
      {Segment::Kind::kHole, 14488}, {Segment::Kind::kData, 512},
  };
  EXPECT_EQ(r.entries[0].segments, expected);
  EXPECT_EQ(r.entries[0].size, 20000u);
  EXPECT_EQ(r.entries[0].data, pattern(2048));
  // The extension block is not counted in the header's size field, so this entry is found only if
  // the reader moved the next header's position on by 512 bytes.
  EXPECT_EQ(r.entries[1].data, "ok");
}

TEST(ArchiveReaderTest, EveryReaderErrorText) {
  const Bytes one = TestArchive().file("a", pattern(1000)).bytes();
  // 700 bytes are the header and 188 of the 1000 data bytes. Reading the content just stops there;
  // the error comes from the following `next_entry`, when it tries to skip the rest.
  Bytes truncated_data(one.begin(), one.begin() + 700);
  Bytes altered = TestArchive().file("a", "x").bytes();
  // The checksum is already written at this point, so a change to the name makes it wrong.
  altered[5] = 'Z';
  TestHeader bad_cksum("name", '0', 0);
  Bytes bad_cksum_block = bad_cksum.finish();
  // The bad text goes in after `finish`, which writes the checksum itself and would overwrite it.
  std::memcpy(&bad_cksum_block[kChecksum.offset], "12x4567\0", 8);
  TestHeader bad_size("named", '0', 0);
  bad_size.set(kSize, "12x");
  TestHeader sparse_bad_real = sparse_header(512, 512, {{0, 512}});
  sparse_bad_real.set(kRealSize, "zz");
  TestHeader sparse_bad_offset = sparse_header(512, 512, {{0, 512}});
  // "9" is a character that octal does not have, so the record counts as used but its offset
  // cannot be read.
  sparse_bad_offset.set({kSparse.offset, 12}, "9");
  TestHeader sparse_bad_length = sparse_header(512, 512, {{0, 512}});
  sparse_bad_length.set({kSparse.offset + 12, 12}, "9");
  TestHeader sparse_missing_ext = sparse_header(0, 0, {});
  sparse_missing_ext.byte(kIsExtended.offset, 1);
  TestHeader sparse_overflow = sparse_header(0, 0, {{1, 0}});
  // The offset is 2^64 - 16, which leaves room for 15 more bytes, and the length set below is 32.
  // The sum would wrap, so it has to be refused before it is formed.
  sparse_overflow.set(
      {kSparse.offset, 12},
      std::string_view("\x80\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0", 12));
  sparse_overflow.octal({kSparse.offset + 12, 12}, 0x20);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // Several sparse cases have no data behind the header, since the map is checked in full before
  // any content is read. In the unaligned case the first run claims 100 bytes, so the second
  // record is refused; in the overlapping one the first run ends at 1512, past the second offset
  // of 1200.
  const Case cases[] = {
      {"source ends during skip", truncated_data,
       "the archive ended inside an entry's data"},
      {"source ends inside a header", Bytes(one.begin(), one.begin() + 100),
       "the archive ended inside a header"},
      {"altered byte", altered, "archive header checksum mismatch"},
      {"checksum not a number", bad_cksum_block,
       "numeric field was not a number: 12x4567 when getting cksum for name"},
      {"size not a number", TestArchive().header(bad_size).bytes(),
       "numeric field was not a number: 12x when getting size for named"},
      {"two long names",
       TestArchive().long_record('L', "a").long_record('L', "b").bytes(),
       "two long name entries describing the same member"},
      {"two long link names",
       TestArchive().long_record('K', "a").long_record('K', "b").bytes(),
       "two long name entries describing the same member"},
      {"two pax headers",
       TestArchive()
           .entry(TestHeader("p", 'x', 0, TestHeader::Magic::kUstar), "")
           .entry(TestHeader("p", 'x', 0, TestHeader::Magic::kUstar), "")
           .bytes(),
       "two pax extensions entries describing the same member"},
      {"sparse without gnu magic",
       TestArchive()
           .header(sparse_header(0, 0, {}, TestHeader::Magic::kUstar))
           .bytes(),
       "sparse entry type listed but not GNU header"},
      {"missing extension block",
       TestArchive().header(sparse_missing_ext).bytes(),
       "the archive ended inside a sparse map"},
      {"offset not a number",
       TestArchive().header(sparse_bad_offset).data(pattern(512)).bytes(),
       "numeric field was not a number: 9 when getting offset from sparse "
       "header"},
      {"length not a number",
       TestArchive().header(sparse_bad_length).data(pattern(512)).bytes(),
       "numeric field was not a number: 9 when getting length from sparse "
       "header"},
      {"unaligned previous block",
       TestArchive()
           .header(sparse_header(1100, 2000, {{0, 100}, {1000, 1000}}))
           .bytes(),
       "previous block in sparse file was not aligned to 512-byte boundary"},
      {"overlapping blocks",
       TestArchive()
           .header(sparse_header(1024, 2000, {{1000, 512}, {1200, 512}}))
           .bytes(),
       "out of order or overlapping sparse blocks"},
      {"end beyond 64 bits", TestArchive().header(sparse_overflow).bytes(),
       "more bytes listed in sparse file than u64 can hold"},
      {"more data than the size",
       TestArchive().header(sparse_header(512, 1024, {{0, 1024}})).bytes(),
       "sparse file consumed more data than the header listed"},
      {"real size mismatch",
       TestArchive().header(sparse_header(512, 999, {{0, 512}})).bytes(),
       "mismatch in sparse file chunks and size in header"},
      {"entry size mismatch",
       TestArchive().header(sparse_header(1024, 512, {{0, 512}})).bytes(),
       "mismatch in sparse file chunks and entry size in header"},
      {"real size not a number",
       TestArchive().header(sparse_bad_real).data(pattern(512)).bytes(),
       "numeric field was not a number: zz when getting real_size for sp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 64 bytes split a header into eight reads, so the errors are also shown not to
    // depend on whole-block reads.
    const ReadAll r = read_all(c.bytes, 64);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.error);
    // A stream cut short is told apart from bytes that make no archive.
    const bool cut = c.error.starts_with("the archive ended inside");
    EXPECT_EQ(r.error->kind(),
              cut ? ErrorKind::kUnexpectedEof : ErrorKind::kOther);
  }
}

TEST(ArchiveReaderTest, MalformedPaxRecordsFailWhenParsedAndAreSkippedForPath) {
  // "5 a=b\n" is six bytes long, so a length of 5 ends the record at "b" instead of at the line
  // feed. The path lookup goes on to the next line and finds the good record.
  const std::string pax = "5 a=b\n" + read_testing::pax_record("path", "good");
  const ReadAll r = read_all(TestArchive()
                                 .entry(TestHeader("p", 'x', pax.size()), pax)
                                 .file("hdr", "")
                                 .bytes());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "good");
  // Nearly the largest pax data, all malformed empty lines before the
  // record: each is passed over and the record behind them still counts.
  const std::string lines = std::string(kMaxPaxData - 64, '\n') +
                            read_testing::pax_record("path", "late");
  // The path record takes 13 bytes, so together with the line feeds the data stays under the pax
  // limit and is accepted as a record.
  const ReadAll late =
      read_all(TestArchive()
                   .entry(TestHeader("p", 'x', lines.size()), lines)
                   .file("hdr", "")
                   .bytes());
  ASSERT_EQ(late.entries.size(), 1u);
  EXPECT_EQ(late.entries[0].path, "late");
  // In order: a length one too small, a body without '=', a length that is not a number, a length
  // past the end of the data, and a record whose last byte is not a line feed.
  const char* malformed[] = {"5 a=b\n", "6 ab\n\n", "x a=b\n", "30 a=b\n",
                             "6 a=bc"};
  for (const char* m : malformed) {
    SCOPED_TRACE(m);
    auto records = parse_pax(m);
    ASSERT_FALSE(records.ok());
    EXPECT_EQ(records.error().message(), "malformed pax extension");
  }
  auto good = parse_pax(read_testing::pax_record("path", "a=b") +
                        read_testing::pax_record("k", ""));
  ASSERT_TRUE(good.ok());
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].key, "path");
  // The key ends at the first '=', so the second one stays in the value.
  EXPECT_EQ((*good)[0].value, "a=b");
  EXPECT_EQ((*good)[1].value, "");
}

TEST(ArchiveReaderTest, HostileRecordSizesAreRefusedBeforeReading) {
  TestHeader huge_name("././@LongLink", 'L', 0);
  // Only four bytes of data follow in the case that uses this header. The error has to name the
  // limit and not a cut stream, which shows that the size was judged before reading.
  huge_name.octal(kSize, std::uint64_t{1} << 32);  // 4 GiB announced
  TestHeader huge_link("././@LongLink", 'K', kMaxLongName + 1);
  TestHeader huge_pax("p", 'x', kMaxPaxData + 1);
  Bytes endless = TestArchive()
                      .header([] {
                        TestHeader h = sparse_header(0, 0, {});
                        h.byte(kIsExtended.offset, 1);
                        return h;
                      }())
                      .bytes();
  // 2048 blocks of 512 bytes reach the limit of 1 MiB exactly. With 2100 the reader meets the
  // limit while there is still input, so the error cannot come from the stream ending.
  for (int i = 0; i < 2100; ++i) {
    const Bytes b = extension_block({}, true);
    endless.insert(endless.end(), b.begin(), b.end());
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {"long name", TestArchive().header(huge_name).data("tiny").bytes(),
       "long name record of 4294967296 bytes exceeds the limit of 65536 bytes"},
      {"long link name", TestArchive().header(huge_link).bytes(),
       "long link name record of 65537 bytes exceeds the limit of 65536 bytes"},
      {"pax", TestArchive().header(huge_pax).bytes(),
       "pax extension record of 1048577 bytes exceeds the limit of 1048576 "
       "bytes"},
      {"endless sparse map", endless,
       "sparse map exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadAll r = read_all(c.bytes);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.error);
  }
}

TEST(ArchiveReaderTest, SourceErrorsPassUnchanged) {
  MemorySource source(TestArchive().file("a", pattern(100)).bytes());
  // The source reports this error where it would otherwise report its end.
  source.error_at_end = Error(ErrorKind::kBrokenPipe, "Channel closed");
  auto result =
      run_task([&]() -> asio::awaitable<Result<std::optional<Entry>>> {
        ArchiveReader reader(source);
        auto first = co_await reader.next_entry();
        if (!first) co_return first;
        // The second call skips the block of data and then asks for a header at a clean boundary.
        // That would count as the end of the archive, but an error from the source must win over
        // it and keep its message and kind.
        co_return co_await reader.next_entry();
      }());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Channel closed");
  EXPECT_EQ(result.error().kind(), ErrorKind::kBrokenPipe);
}

TEST(ArchiveReaderTest, EntryFieldsParseOnDemand) {
  TestHeader h("f", '0', 0);
  // The reader does not parse the user id, so text that is no number there must not keep the entry
  // from being returned.
  h.octal(kMode, 0104755).octal(kMtime, 1700000000).set(kUid, "garbage");
  const Bytes archive = h.finish();
  MemorySource source(archive);
  auto entry = run_task([&]() -> asio::awaitable<Result<std::optional<Entry>>> {
    ArchiveReader reader(source);
    // The reader is destroyed when this coroutine ends. The entry holds its own copy of the header
    // block, so its fields can still be parsed afterwards.
    co_return co_await reader.next_entry();
  }());
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry->has_value());
  const Entry& e = **entry;
  ASSERT_TRUE(e.mode().ok());
  EXPECT_EQ(*e.mode(), 0104755u);
  EXPECT_EQ(*e.mtime(), 1700000000);
  EXPECT_TRUE(e.is_gnu());
  EXPECT_FALSE(e.is_ustar());
  EXPECT_EQ(e.header_name(), "f");
  // The block must be the stored one byte for byte, with the unreadable field left as it was.
  EXPECT_EQ(std::vector<std::uint8_t>(e.header().begin(), e.header().end()),
            archive);
}

}  // namespace
}  // namespace karvelo::archive
