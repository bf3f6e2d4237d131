/*
 * Checks TarHeader and write_numeric byte by byte against expected field contents. The helpers at
 * the top turn a field into a string that keeps its NULs, build the expected octal text and add up
 * a checksum independently of set_cksum. The tests then cover a complete entry header, a fresh
 * one, the path rules, the switch from octal to base-256, the values taken from a stat, and the
 * long-name record. Comparing whole fields, not parsed values, also catches wrong padding and
 * leftover bytes.
 */
#include "archive/tar_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karvelo::archive {
namespace {

// Passes the length explicitly, so the string holds the whole field and does not stop at its first
// NUL.
std::string field_bytes(const TarHeader& h, Field f) {
  auto b = h.as_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()) + f.offset,
                     f.length);
}

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// Appends a NUL character; the string literal "\0" would append nothing, as it reads as empty
// text.
std::string octal_text(std::string digits) { return digits + '\0'; }

// Counts each byte of the checksum field as a space and leaves the header alone, so it gives the
// same sum before and after set_cksum has run.
std::uint64_t checksum_of(const TarHeader& h) {
  std::uint64_t sum = 0;
  auto b = h.as_bytes();
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    bool in_cksum =
        i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    sum += in_cksum ? ' ' : b[i];
  }
  return sum;
}

// The values give octal text that is easy to tell apart: uid 1000 is 1750, gid 100 is 144 and size
// 513 is 1001. The size also differs from 0, so a test can see when it is ignored.
struct stat regular_file_stat() {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_uid = 1000;
  st.st_gid = 100;
  st.st_mtim.tv_sec = 1700000000;
  st.st_size = 513;
  return st;
}

TEST(TarHeaderTest, KnownFileGivesEveryFieldOfTheGnuLayout) {
  TarHeader h;
  ASSERT_TRUE(h.set_path("./docs/a.txt").ok());
  h.set_metadata(regular_file_stat());
  // Comes last because the sum covers the name and metadata written above.
  h.set_cksum();

  EXPECT_EQ(field_bytes(h, kName), "docs/a.txt" + zeros(90));
  EXPECT_EQ(field_bytes(h, kMode), octal_text("0100644"));
  EXPECT_EQ(field_bytes(h, kUid), octal_text("0001750"));
  EXPECT_EQ(field_bytes(h, kGid), octal_text("0000144"));
  EXPECT_EQ(field_bytes(h, kSize), octal_text("00000001001"));
  EXPECT_EQ(field_bytes(h, kMtime), octal_text("14524770400"));
  EXPECT_EQ(field_bytes(h, kTypeflag), "0");
  EXPECT_EQ(field_bytes(h, kLinkname), zeros(100));
  EXPECT_EQ(field_bytes(h, kMagic), std::string("ustar "));
  EXPECT_EQ(field_bytes(h, kVersion), std::string(" \0", 2));
  EXPECT_EQ(field_bytes(h, kUname), zeros(32));
  EXPECT_EQ(field_bytes(h, kGname), zeros(32));
  EXPECT_EQ(field_bytes(h, kDevmajor), octal_text("0000000"));
  EXPECT_EQ(field_bytes(h, kDevminor), octal_text("0000000"));
  // atime through the end of the block: all zero.
  EXPECT_EQ(field_bytes(h, Field{345, kBlockSize - 345}), zeros(167));

  // Seven digits and a NUL need 8 of the 9 bytes. The conversion to a string stops at that NUL,
  // and octal_text then adds the one the field ends with.
  char expected[9];
  std::snprintf(expected, sizeof expected, "%07llo",
                static_cast<unsigned long long>(checksum_of(h)));
  EXPECT_EQ(field_bytes(h, kChecksum), octal_text(expected));
}

// Apart from mtime, the numeric fields hold zero bytes here and not '0' digits, since no setter
// has run; the checksum is empty for the same reason.
TEST(TarHeaderTest, NewHeaderHoldsOnlyMagicVersionAndMtime) {
  TarHeader h;
  std::string block = field_bytes(h, Field{0, kBlockSize});
  std::string expected = zeros(kBlockSize);
  expected.replace(kMtime.offset, 12, octal_text("00000000000"));
  expected.replace(kMagic.offset, 6, "ustar ");
  expected.replace(kVersion.offset, 2, std::string(" \0", 2));
  EXPECT_EQ(block, expected);
}

TEST(TarHeaderTest, SetPathFormsNamesOrFailsWithSuffix) {
  const std::string k100(100, 'n');
  struct Case {
    const char* name;
    std::string path;
    std::string name_field;  // expected name, or empty when it fails
    std::string error;
  };
  // Dots count only when nothing else is left: "./" keeps its single dot and its slash, "././" has
  // two dots and so no component. The 100-byte name is accepted, but one more byte, even a
  // trailing slash, is too long.
  const Case cases[] = {
      {"root", "./", "./", ""},
      {"lone dot", ".", ".", ""},
      {"leading dot dropped", "./docs/a.txt", "docs/a.txt", ""},
      {"inner dots and double slashes", "a/.//b", "a/b", ""},
      {"trailing slash kept once", "./dir//", "dir/", ""},
      {"100 bytes fill the field", k100, k100, ""},
      {"absolute", "/etc/passwd", "",
       "paths in archives must be relative when setting path for /etc/passwd"},
      {"parent", "./a/../b", "",
       "paths in archives must not have `..` when setting path for ./a/../b"},
      {"empty", "", "",
       "paths in archives must have at least one component when setting "
       "path for "},
      {"only dots", "././", "",
       "paths in archives must have at least one component when setting "
       "path for ././"},
      {"101 bytes", k100 + "x", "",
       "provided value is too long when setting path for " + k100 + "x"},
      {"100 bytes and a trailing slash", k100 + "/", "",
       "provided value is too long when setting path for " + k100 + "/"},
      {"nul", std::string("a\0b", 3), "",
       "provided value contains a nul byte when setting path for a\\x00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarHeader h;
    auto r = h.set_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(h.name(), c.name_field);
      // name() stops at the first NUL, so only the whole field shows that the bytes after the name
      // are zero.
      EXPECT_EQ(field_bytes(h, kName),
                c.name_field + zeros(100 - c.name_field.size()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // The header is new, so an untouched name field is still all zero.
      EXPECT_EQ(field_bytes(h, kName), zeros(100));
    }
  }
}

TEST(TarHeaderTest, FailedSetPathKeepsTheOldNameAndNamesTheRefusedPath) {
  TarHeader h;
  ASSERT_TRUE(h.set_path("./old").ok());
  // The escape byte comes back in the message as the four characters \x1b, so a refused path
  // cannot put raw control bytes into the text.
  auto r = h.set_path("../new\x1b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "paths in archives must not have `..` when setting path for "
            "../new\\x1b");
  EXPECT_EQ(h.name(), "old");
}

TEST(TarHeaderTest, NumericFieldsSwitchToBase256WhenOctalDoesNotFit) {
  struct Case {
    const char* name;
    std::size_t length;
    std::uint64_t value;
    std::string expected;
  };
  // Each limit is tested on both sides. 2097152 is 0x200000, which puts 0x20 third from the end;
  // 8589934592 is 0x200000000, which puts 0x02 fifth from the end. The time of -1 becomes eight
  // 0xff bytes, with the marker bit in the first of the four bytes before them.
  const Case cases[] = {
      {"largest 7-digit", 8, 2097151, octal_text("7777777")},
      {"8 to the 7th in 8 bytes", 8, 2097152,
       std::string("\x80\0\0\0\0\x20\0\0", 8)},
      {"largest 11-digit", 12, 8589934591, octal_text("77777777777")},
      {"8 GiB in 12 bytes", 12, 8589934592,
       std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {"time before the epoch", 12, static_cast<std::uint64_t>(-1),
       std::string("\x80\0\0\0", 4) + std::string(8, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler makes any byte that write_numeric fails to set show up in the comparison.
    std::vector<std::uint8_t> field(c.length, 0xAA);
    write_numeric(field, c.value);
    EXPECT_EQ(std::string(field.begin(), field.end()), c.expected);
  }
}

TEST(TarHeaderTest, MetadataGivesTypeLetterAndSizeOnlyForRegularFiles) {
  struct Case {
    const char* name;
    mode_t type;
    char letter;
    std::string size;
  };
  // Sockets and symlinks have no letter of their own here and get the space.
  const Case cases[] = {
      {"regular", S_IFREG, '0', octal_text("00000001001")},
      {"directory", S_IFDIR, '5', octal_text("00000000000")},
      {"char device", S_IFCHR, '3', octal_text("00000000000")},
      {"block device", S_IFBLK, '4', octal_text("00000000000")},
      {"fifo", S_IFIFO, '6', octal_text("00000000000")},
      {"socket", S_IFSOCK, ' ', octal_text("00000000000")},
      {"symlink", S_IFLNK, ' ', octal_text("00000000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case keeps the size of 513, so a zero in the size field shows that the type decided
    // it.
    struct stat st = regular_file_stat();
    st.st_mode = c.type | 0755;
    TarHeader h;
    h.set_metadata(st);
    EXPECT_EQ(h.entry_type(), c.letter);
    EXPECT_EQ(field_bytes(h, kSize), c.size);
  }
}

TEST(TarHeaderTest, DirectoryModeKeepsItsFileTypeBits) {
  struct stat st = regular_file_stat();
  // The type bits 040000 and the permission bits 04755, setuid included, combine to 044755, which
  // the field shows with zeros in front.
  st.st_mode = S_IFDIR | 04755;
  TarHeader h;
  h.set_metadata(st);
  EXPECT_EQ(field_bytes(h, kMode), octal_text("0044755"));
}

TEST(TarHeaderTest, LongNameRecordHeader) {
  // 103 bytes and the NUL make 104, which is 150 in octal. Owner ids are written as '0' digits,
  // while the device fields stay zero bytes, unlike those of an entry filled by set_metadata.
  TarHeader h = TarHeader::long_name_record(103);
  EXPECT_EQ(field_bytes(h, kName), "././@LongLink" + zeros(87));
  EXPECT_EQ(field_bytes(h, kMode), octal_text("0000644"));
  EXPECT_EQ(field_bytes(h, kUid), octal_text("0000000"));
  EXPECT_EQ(field_bytes(h, kGid), octal_text("0000000"));
  EXPECT_EQ(field_bytes(h, kMtime), octal_text("00000000000"));
  EXPECT_EQ(field_bytes(h, kSize), octal_text("00000000150"));
  EXPECT_EQ(h.entry_type(), 'L');
  EXPECT_EQ(field_bytes(h, kMagic), std::string("ustar "));
  EXPECT_EQ(field_bytes(h, kDevmajor), zeros(8));
  EXPECT_EQ(field_bytes(h, kDevminor), zeros(8));
  char expected[9];
  std::snprintf(expected, sizeof expected, "%07llo",
                static_cast<unsigned long long>(checksum_of(h)));
  // long_name_record has already set the checksum, so the test makes no call of its own.
  EXPECT_EQ(field_bytes(h, kChecksum), octal_text(expected));
}

}  // namespace
}  // namespace karvelo::archive
