#include "recv/extract.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/tar_test_util.h"
#include "base/blocking.h"
#include "recv/destination.h"
#include "recv/extract_testing.h"

namespace karvelo::recv {
namespace {

namespace fs = std::filesystem;
using archive::kMode;
using archive::kMtime;
using archive::read_testing::Bytes;
using archive::read_testing::MemorySource;
using archive::read_testing::run_task;
using archive::read_testing::ScratchDir;
using archive::read_testing::TestArchive;
using archive::read_testing::TestHeader;
using testing::messages;

// A scratch area with the target folder and an "outside" sibling that no
// archive may touch. Every case runs twice: with folders resolved by the
// kernel where it can, and by the walk that kernels without openat2 get.
class ExtractTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is set outside the fixture object and outlives it, so the destructor puts it back
  // to false; without that a test run later in the same process would inherit the forced walk. The
  // planted file's content, "keep", is what `expect_outside_untouched` compares with.
  ExtractTest() {
    force_user_space_resolution(GetParam());
    fs::create_directories(target());
    fs::create_directories(outside());
    archive::read_testing::write_file(outside() + "/secret", "keep");
  }

  std::string target() const { return dir_ / "target"; }
  std::string outside() const { return dir_ / "outside"; }
  std::string in(std::string_view rel) const {
    return target() + "/" + std::string(rel);
  }
  // Containment errors name the target with its links resolved, while "failed to unpack" messages
  // use the path as it was given. Expected chains therefore mix this with `in()`. The target must
  // exist at the time of the call, since `fs::canonical` throws on a missing path.
  std::string resolved_target() const {
    return fs::canonical(target()).string();
  }

  // `extract_archive` holds the source by reference, so the source has to live until `run_task`
  // has returned the result. Tests pass odd values for `piece`, such as 333 or 777, so that the
  // 512-byte blocks of the archive do not line up with the pieces it arrives in.
  Result<void> extract(const Bytes& bytes, std::size_t piece = 1000) {
    MemorySource source(bytes, piece);
    return run_task(extract_archive(source, target()));
  }

  // Only the planted file is outside, unchanged and with its one link.
  void expect_outside_untouched() {
    // Folders are counted as well as files, so an empty folder made outside also raises the count
    // above 1. The link count catches what the other two checks can't: a hard link made inside the
    // target to the planted file leaves both the count and the content as they were.
    std::size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(outside())) {
      (void)e;
      ++count;
    }
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(read(outside() + "/secret"), "keep");
    EXPECT_EQ(fs::hard_link_count(outside() + "/secret"), 1u);
  }

  // Building the string from a pair of iterators keeps zero bytes, which the comparison of sparse
  // files relies on.
  static std::string read(const std::string& path) {
    const Bytes b = archive::read_testing::read_file(path);
    return std::string(b.begin(), b.end());
  }

  static mode_t perms(const std::string& path) {
    struct stat st;
    // A failed `lstat` gives 07777, a value that no test expects as a mode, so a missing file
    // fails a comparison with a real mode. `lstat` also means that a link reports its own mode and
    // not that of the file it leads to.
    if (::lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
  }

  ~ExtractTest() override { force_user_space_resolution(false); }

  ScratchDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, ExtractTest, ::testing::Bool(),
                         testing::resolution_name);

// Type '2' is a symbolic link and '1' a hard link in the tar format. For a symbolic link `to` is
// stored as the link's text; for a hard link it names another file, which extraction looks up
// below the target.
TestHeader symlink_entry(std::string_view name, std::string_view to) {
  return testing::link_entry(name, '2', to);
}

TestHeader hardlink_entry(std::string_view name, std::string_view to) {
  return testing::link_entry(name, '1', to);
}

// The text ends with the target folder itself, not with the offending entry's path, so one string
// serves for all entries that try to leave.
std::string outside_error(const std::string& resolved) {
  return "trying to unpack outside of destination path: " + resolved;
}

TEST_P(ExtractTest, ExtractsGnuTarTreeWithModesAndTimes) {
  // GNU tar packs a real tree here, so the reader is checked against headers that the test helpers
  // did not make. The 70000 bytes of `big` fill 136 blocks and 368 bytes of another; the 144 bytes
  // of padding after them must not reach the file.
  ScratchDir src;
  fs::create_directories(src / "t/sub/deeper");
  archive::read_testing::write_file(src / "t/a.txt", "alpha");
  archive::read_testing::write_file(src / "t/sub/empty", "");
  archive::read_testing::write_file(src / "t/sub/deeper/big",
                                    std::string(70000, 'b'));
  ASSERT_EQ(
      std::system(("chmod 0640 '" + (src / "t/a.txt") + "' && chmod 0750 '" +
                   (src / "t/sub") + "' && touch -d @1234567890 '" +
                   (src / "t/a.txt") + "'")
                      .c_str()),
      0);
  const Bytes archive = archive::read_testing::gnu_tar(
      src.path(), "--format=gnu -cf a.tar t", "a.tar");
  // Pieces of 333 bytes split headers and data alike, since 333 is less than one 512-byte block.
  auto done = extract(archive, 333);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(read(in("t/a.txt")), "alpha");
  EXPECT_EQ(read(in("t/sub/deeper/big")), std::string(70000, 'b'));
  EXPECT_TRUE(fs::is_regular_file(in("t/sub/empty")));
  EXPECT_EQ(perms(in("t/a.txt")), 0640u);
  EXPECT_EQ(perms(in("t/sub")), 0750u);
  struct stat st;
  ASSERT_EQ(::stat(in("t/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  expect_outside_untouched();
}

TEST_P(ExtractTest, ExtractsGnuSparseFile) {
  ScratchDir src;
  const std::string path = src / "sparse";
  // `conv=notrunc` matters: without it `dd` would cut the file where it starts writing, and the
  // file would end at 2097155 bytes, right after XYZ, with no hole behind the data. With it there
  // are 5 MiB with three bytes of data at 2 MiB and holes on both sides.
  ASSERT_EQ(
      std::system(("truncate -s 5M '" + path + "' && printf XYZ | dd of='" +
                   path + "' bs=1 seek=2097152 conv=notrunc status=none")
                      .c_str()),
      0);
  const Bytes archive = archive::read_testing::gnu_tar(
      src.path(), "--format=gnu --sparse -cf s.tar sparse", "s.tar");
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  // Holes read back as zeros, so equal content shows that the data went to the right offset. The
  // size is checked as well because the hole at the end has no data after it to stretch the file.
  EXPECT_EQ(read(in("sparse")), read(path));
  EXPECT_EQ(fs::file_size(in("sparse")), 5u * 1024 * 1024);
}

TEST_P(ExtractTest, PathsAreKeptBelowTheTarget) {
  // The name is 123 characters long and does not fit the 100-byte name field of a header. It
  // travels in an 'L' record instead and replaces the name "short" of the entry after it; the pax
  // record does the same to "harmless". The rules for paths must therefore hold for the replaced
  // name, not just for the one in the header.
  const std::string long_dotdot = "../" + std::string(120, 'x');
  const std::string pax =
      archive::read_testing::pax_record("path", "a/../../pax");
  const Bytes archive = TestArchive()
                            .file("/etc/passwd", "abs")
                            .file("../x", "up")
                            .file("a/../b", "mid")
                            .file("/", "")
                            .file(".", "")
                            .file("./", "")
                            .long_record('L', long_dotdot)
                            .file("short", "long name with dots")
                            .long_record('L', "/" + std::string(120, 'y'))
                            .file("short", "absolute long name")
                            .entry(TestHeader("p", 'x', pax.size()), pax)
                            .file("harmless", "pax with dots")
                            .file("after", "still extracted")
                            .end()
                            .bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  // A leading slash is dropped and the rest is kept, so `/etc/passwd` lands at `etc/passwd` below
  // the target. A name with `..` in it is skipped without an error and the entries after it still
  // extract.
  EXPECT_EQ(read(in("etc/passwd")), "abs");
  EXPECT_EQ(read(in(std::string(120, 'y'))), "absolute long name");
  EXPECT_EQ(read(in("after")), "still extracted");
  // `a/../b` would stay inside the target if it were worked out, yet it is skipped too: a `..`
  // anywhere in a name is enough.
  EXPECT_FALSE(fs::exists(in("b")));
  EXPECT_FALSE(fs::exists(in("harmless")));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "pax"));
  // The count at the top of the target catches leftovers that the checks above do not name, such
  // as a folder `a` made for `a/../b` before it was skipped, or a file called `short`.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(target())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);  // etc, yyy..., after
  expect_outside_untouched();
}

TEST_P(ExtractTest, SymlinkToOutsideCannotBeWrittenThrough) {
  struct Case {
    const char* name;
    Bytes tail;  // entries after the symlink "ln" -> outside
  };
  // The cases with missing folders reach a different step from the others: there the way out would
  // be taken while making `new`, before the entry itself is dealt with. The hard link case names a
  // source that is inside, so its own place, `ln/h`, is what must be refused.
  const Case cases[] = {
      {"file through link", TestArchive().file("ln/x", "evil").bytes()},
      {"file through link with missing folders",
       TestArchive().file("ln/new/deeper/x", "evil").bytes()},
      {"directory through link",
       TestArchive().header(TestHeader("ln/d", '5', 0)).bytes()},
      {"directory with missing folders through link",
       TestArchive().header(TestHeader("ln/new/d", '5', 0)).bytes()},
      {"hard link through link",
       TestArchive().file("f", "").header(hardlink_entry("ln/h", "f")).bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    Bytes archive =
        TestArchive().header(symlink_entry("ln", outside())).bytes();
    archive.insert(archive.end(), c.tail.begin(), c.tail.end());
    auto done = extract(archive);
    ASSERT_FALSE(done.ok());
    // The chain starts with the containment error and has no "failed to unpack" around it, because
    // the failure comes from the entry's parent folder. Compare `HardLinksMustStayInside`, where
    // the parent is fine, the link's source is refused, and the same error comes wrapped.
    EXPECT_EQ(messages(done.error()),
              (std::vector<std::string>{outside_error(resolved_target()),
                                        "Invalid argument"}));
    expect_outside_untouched();
  }
}

// Links below the target that resolve back inside it are followed, as is a
// target reached through a link of its own.
TEST_P(ExtractTest, SymlinksThatStayInsideAreFollowed) {
  struct Case {
    const char* name;
    std::string link_to;
  };
  // The second link leaves the target by name and returns to it: from the target folder,
  // `../target/sub` goes up one level and down again to `sub`. Refusing links by the look of their
  // text would fail this case and the absolute one; what counts is where they lead.
  const Case cases[] = {
      {"relative link", "sub"},
      {"link out and back in", "../target/sub"},
      {"absolute link to a resolved folder", resolved_target() + "/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(in("sub"));
    const Bytes archive = TestArchive()
                              .header(symlink_entry("ln", c.link_to))
                              .file("ln/x", "via link")
                              .file("ln/new/y", "missing folder via link")
                              .end()
                              .bytes();
    auto done = extract(archive);
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(read(in("sub/x")), "via link");
    EXPECT_EQ(read(in("sub/new/y")), "missing folder via link");
  }
  // Here the target handed to extraction is a link itself. Containment has to be judged against
  // the folder it leads to, or each entry would seem to lie outside.
  const std::string alias = dir_ / "alias";
  fs::create_directory_symlink(target(), alias);
  MemorySource source(
      TestArchive().file("top", "1").file("d/e", "2").end().bytes(), 1000);
  auto done = run_task(extract_archive(source, alias));
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(read(in("top")), "1");
  EXPECT_EQ(read(in("d/e")), "2");
  expect_outside_untouched();
}

// A file entry that replaces a linked folder ends the way through it for
// the entries after it, wherever the batches of small entries fall; also
// when the link leads to its own folder and the entry replacing it is
// written through it.
TEST_P(ExtractTest, FileReplacingALinkedFolderEndsTheWayThroughIt) {
  struct Case {
    const char* name;
    const char* link_to;
    const char* replacing;  // the file entry that replaces the link
    const char* reached;    // the folder the link led to
  };
  const Case cases[] = {
      {"link to a sibling folder", "sub", "ln", "sub/"},
      {"link to its own folder", ".", "ln/ln", ""},
  };
  for (const auto& c : cases) {
    for (int fillers = 0; fillers < 10; ++fillers) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(fillers);
      fs::remove_all(target());
      fs::create_directories(in("sub"));
      TestArchive archive;
      for (int i = 0; i < fillers; ++i) {
        archive.file("f" + std::to_string(i), "");
      }
      archive.header(symlink_entry("ln", c.link_to))
          .file("ln/x", "through the link")
          .file(c.replacing, "now a file")
          .file("ln/y", "must not land")
          .end();
      auto done = extract(archive.bytes());
      ASSERT_FALSE(done.ok());
      const std::string y = in("ln/y");
      EXPECT_EQ(messages(done.error()),
                (std::vector<std::string>{"failed to unpack `" + y + "`",
                                          "Not a directory (os error 20)"}));
      EXPECT_EQ(read(in(std::string(c.reached) + "x")), "through the link");
      EXPECT_EQ(read(in("ln")), "now a file");
      EXPECT_FALSE(fs::exists(in(std::string(c.reached) + "y")));
    }
  }
}

// A folder made through a link gets its mode at the end even when a later
// entry has replaced the link: the mode goes to the folder, not to a path;
// and of two entries for one folder, by the link and not, the later wins.
TEST_P(ExtractTest, FolderMadeThroughAReplacedLinkGetsItsMode) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, mode_t>> folders;  // after ln, real
    mode_t expected;
  };
  // Both names, `ln/d` and `real/d`, mean one folder. Modes held back by path would count them as
  // two, and the result would depend on the order in which the paths are taken at the end; the
  // expected mode is the one from the later entry, 0750 in the second case and 0550 in the third.
  const Case cases[] = {
      {"through the link", {{"ln/d", 0550}}, 0550},
      {"directly, then through the link",
       {{"real/d", 0550}, {"ln/d", 0750}},
       0750},
      {"through the link, then directly",
       {{"ln/d", 0750}, {"real/d", 0550}},
       0550},
  };
  const std::string alias = dir_ / "alias";
  fs::create_directory_symlink(target(), alias);
  for (const auto& c : cases) {
    for (int fillers = 0; fillers < 4; ++fillers) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(fillers);
      fs::remove_all(target());
      fs::create_directories(target());
      TestArchive archive;
      for (int i = 0; i < fillers; ++i) {
        archive.file("f" + std::to_string(i), "");
      }
      // The link is made while `real` does not exist yet and leads nowhere until the next entry
      // creates the folder. Extraction must accept such a link, as what it leads to matters first
      // when an entry goes through it.
      archive.header(symlink_entry("ln", "real"))
          .header(TestHeader("real", '5', 0).octal(kMode, 0755));
      for (const auto& [name, mode] : c.folders) {
        archive.header(TestHeader(name, '5', 0).octal(kMode, mode));
      }
      // The file `ln` takes the link's place before the archive ends. From then on the path `ln/d`
      // leads nowhere, while the mode for that folder is still to be applied.
      archive.file("ln/d/x", "inside").file("ln", "now a file").end();
      // Into a link to the target, so that no path of the folder is
      // already resolved.
      MemorySource source(archive.bytes(), 1000);
      auto done = run_task(extract_archive(source, alias));
      ASSERT_TRUE(done.ok()) << done.error().chain();
      EXPECT_EQ(perms(in("real/d")), c.expected);
      EXPECT_EQ(read(in("real/d/x")), "inside");
      EXPECT_EQ(read(in("ln")), "now a file");
      // A folder left at 0550 does not let its owner delete the file in it, so an ordinary user's
      // `remove_all` in the next round would fail without the added permissions.
      fs::permissions(in("real/d"), fs::perms::owner_all,
                      fs::perm_options::add);
    }
  }
}

TEST_P(ExtractTest, DirectoryEntryOnSymlinkFails) {
  const Bytes archive = TestArchive()
                            .header(symlink_entry("ln", outside()))
                            .header(TestHeader("ln", '5', 0).octal(kMode, 0777))
                            .end()
                            .bytes();
  const mode_t before = perms(outside());
  auto done = extract(archive);
  ASSERT_FALSE(done.ok());
  const std::string d = in("ln");
  EXPECT_EQ(messages(done.error()),
            (std::vector<std::string>{"failed to unpack `" + d + "`",
                                      "File exists (os error 17)"}));
  EXPECT_EQ(perms(outside()), before);
  expect_outside_untouched();
}

TEST_P(ExtractTest, HardLinksMustStayInside) {
  struct Case {
    const char* name;
    Bytes archive;
    std::vector<std::string> chain;
  };
  const std::string r = resolved_target();
  const std::string missing = r + "/not-yet";
  const Case cases[] = {
      {"relative name to outside file",
       TestArchive().header(hardlink_entry("h", "../outside/secret")).bytes(),
       {"failed to unpack `" + in("h") + "`", outside_error(r),
        "Invalid argument"}},
      {"absolute name to outside file",
       TestArchive().header(hardlink_entry("h", outside() + "/secret")).bytes(),
       {"failed to unpack `" + in("h") + "`", outside_error(r),
        "Invalid argument"}},
      {"in-tree symlink pointing outside",
       TestArchive()
           .header(symlink_entry("evil", outside() + "/secret"))
           .header(hardlink_entry("h", "evil"))
           .bytes(),
       {"failed to unpack `" + in("h") + "`", outside_error(r),
        "Invalid argument"}},
      {"missing source",
       TestArchive().header(hardlink_entry("h", "not-yet")).bytes(),
       {"failed to unpack `" + in("h") + "`",
        "could not canonicalize `" + missing + "`",
        "No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    auto done = extract(c.archive);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(messages(done.error()), c.chain);
    EXPECT_FALSE(fs::exists(fs::symlink_status(in("h"))));
    expect_outside_untouched();
  }
}

TEST_P(ExtractTest, HardLinkToSymlinkLinksTheResolvedFile) {
  // a/b/ln -> ../f names a/f; linked as is at the top it would name ../f,
  // outside the target.
  const Bytes archive = TestArchive()
                            .file("a/f", "inside")
                            .header(symlink_entry("a/b/ln", "../f"))
                            .header(hardlink_entry("h", "a/b/ln"))
                            .end()
                            .bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  // A hard link to the symbolic link itself would show up here as a symbolic link, because the
  // status is taken without following. `fs::equivalent` then compares the file's identity rather
  // than its content, so a copy of `a/f` would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in("h"))));
  EXPECT_TRUE(fs::equivalent(in("h"), in("a/f")));
  EXPECT_EQ(read(in("h")), "inside");
}

TEST_P(ExtractTest, LinkErrors) {
  const TestHeader no_name("l", '2', 0);
  const TestHeader empty_long("l", '1', 0);
  const std::string d = in("l");
  struct Case {
    const char* name;
    Bytes archive;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"no link name",
       TestArchive().header(no_name).bytes(),
       {"failed to unpack `" + d + "`", "the link entry names no target"}},
      {"empty long link name",
       TestArchive().long_record('K', "").header(empty_long).bytes(),
       {"failed to unpack `" + d + "`", "the link entry names no target"}},
      {"symlink onto an existing file",
       TestArchive().file("l", "x").header(symlink_entry("l", "t")).bytes(),
       {"failed to unpack `" + d + "`", "File exists (os error 17)"}},
      {"hard link onto an existing file",
       TestArchive().file("l", "x").header(hardlink_entry("l", "l")).bytes(),
       {"failed to unpack `" + d + "`",
        "could not create a hard link to `" + resolved_target() + "/l`",
        "File exists (os error 17)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    auto done = extract(c.archive);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(messages(done.error()), c.chain);
  }
}

TEST_P(ExtractTest, ReplacesExistingFileAndSymlink) {
  archive::read_testing::write_file(in("file"), "old content");
  // `other` is a second name for the same file. If extraction emptied and rewrote the existing
  // file, `other` would read "new"; the old content there proves that `file` was unlinked and made
  // afresh.
  ASSERT_EQ(::link(in("file").c_str(), in("other").c_str()), 0);
  // Opening `ln` for writing without removing it first would follow the link and overwrite the
  // planted file outside.
  fs::create_symlink(outside() + "/secret", in("ln"));
  const Bytes archive =
      TestArchive().file("file", "new").file("ln", "plain").end().bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(read(in("file")), "new");
  EXPECT_EQ(read(in("other")), "old content");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in("ln"))));
  EXPECT_EQ(read(in("ln")), "plain");
  expect_outside_untouched();
}

TEST_P(ExtractTest, DirectoryInTheWayOfAFileFails) {
  fs::create_directories(in("d/child"));
  auto done = extract(TestArchive().file("d", "x").end().bytes());
  ASSERT_FALSE(done.ok());
  const std::string d = in("d");
  EXPECT_EQ(messages(done.error()),
            (std::vector<std::string>{"failed to unpack `" + d + "`",
                                      "could not remove what is there",
                                      "Is a directory (os error 21)"}));
}

// Files keep their permission bits alone, folders the sticky bit as well;
// set-user-ID and set-group-ID never arrive.
TEST_P(ExtractTest, ModesAreMaskedAndTimesApplyToFilesOnly) {
  struct Case {
    const char* name;
    char type;
    std::uint32_t mode;
    mode_t expected;
  };
  const Case cases[] = {
      {"suid", '0', 04755, 0755},
      {"typed", '0', 0100640, 0640},
      {"sticky_file", '0', 01644, 0644},
      {"dir", '5', 02750, 0750},
      // A shared folder such as /tmp.
      {"shared", '5', 01777, 01777},
      // Its own mode is the one it has while the archive is read.
      {"owner_sticky", '5', 01700, 01700},
      {"all_bits", '5', 07775, 01775},
      {"typed_dir", '5', 041777, 01777},
  };
  TestArchive builder;
  for (const Case& c : cases) {
    TestHeader h(c.name, c.type, c.type == '0' ? 1 : 0);
    h.octal(kMode, c.mode).octal(kMtime, 5);
    if (c.type == '0') {
      builder.entry(h, "x");
    } else {
      builder.header(h);
    }
  }
  // A file written inside a shared folder before it gets its mode.
  builder.entry(TestHeader("shared/f", '0', 1), "x");
  const Bytes archive =
      builder.entry(TestHeader("epoch", '0', 1).octal(kMtime, 0), "x")
          .entry(TestHeader("badmode", '0', 1).set(kMode, "zz"), "x")
          .end()
          .bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(perms(in(c.name)), c.expected);
  }
  EXPECT_EQ(read(in("shared/f")), "x");
  EXPECT_NE(perms(in("badmode")), 07777u);
  struct stat st;
  ASSERT_EQ(::stat(in("epoch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
  EXPECT_EQ(st.st_atim.tv_sec, 0);
  ASSERT_EQ(::stat(in("dir").c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 5);
}

// A source that, once it has handed out `at` bytes, looks at the
// permissions of `watched`, which is being written by then.
class WatchingSource final : public ByteSource {
 public:
  WatchingSource(Bytes data, std::size_t at, std::string watched)
      : inner_(std::move(data), 4096), at_(at), watched_(std::move(watched)) {}
  asio::awaitable<Result<std::size_t>> read(
      std::span<std::uint8_t> buffer) override {
    if (!seen_ && inner_.position() >= at_) {
      struct stat st, parent;
      const std::string folder = fs::path(watched_).parent_path();
      if (::lstat(watched_.c_str(), &st) == 0 &&
          ::lstat(folder.c_str(), &parent) == 0) {
        seen_ = st.st_mode & 07777;
        seen_parent_ = parent.st_mode & 07777;
      }
    }
    co_return co_await inner_.read(buffer);
  }
  std::optional<mode_t> seen_;
  mode_t seen_parent_ = 0;

 private:
  MemorySource inner_;
  std::size_t at_;
  std::string watched_;
};

// While a file's data arrive nobody but its owner may open it, whatever
// its entry's permissions: the file is its owner's alone, or so is the
// folder it is in (one the archive made, or named). Its permissions are
// its own once it is complete.
TEST_P(ExtractTest, FilesAreOwnerOnlyUntilTheyAreComplete) {
  const std::size_t size = 3 * 1024 * 1024;  // written in several parts
  struct Case {
    const char* name;
    const char* folder;  // an entry of its own, when set
    bool there;          // the folder was there before, open to others
  } cases[] = {
      {"open", nullptr, false},
      {"made/open", nullptr, false},
      {"named/open", "named", false},
      {"there/open", nullptr, true},
  };
  for (const Case& c : cases) {
    for (std::uint32_t mode : {0644u, 0666u, 0755u, 0604u}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(mode));
      fs::remove_all(target());
      fs::create_directories(target());
      if (c.there) {
        fs::create_directories(in("there"));
        ::chmod(in("there").c_str(), 0777);
      }
      TestArchive archive;
      if (c.folder != nullptr) {
        archive.header(TestHeader(c.folder, '5', 0).octal(kMode, 0755));
      }
      archive
          .entry(TestHeader(c.name, '0', size).octal(kMode, mode),
                 std::string(size, 'x'))
          .end();
      WatchingSource source(archive.bytes(), size / 2, in(c.name));
      auto done = run_task(extract_archive(source, target()));
      ASSERT_TRUE(done.ok()) << done.error().chain();
      ASSERT_TRUE(source.seen_.has_value());
      EXPECT_TRUE((*source.seen_ & 077) == 0 ||
                  (source.seen_parent_ & 077) == 0)
          << std::oct << *source.seen_ << " in " << source.seen_parent_;
      if (c.there) {
        EXPECT_EQ(*source.seen_ & 077, 0u);
      }
      EXPECT_EQ(perms(in(c.name)), mode);
    }
  }
}

// A file's permissions are the entry's, whatever the creation left: the
// umask's usual result, others, and a folder whose default ACL decides
// what new files get instead of the umask.
TEST_P(ExtractTest, FileModesAreExactUnderAnyUmaskOrDefaultAcl) {
  // `umask` tells the old mask just by setting a new one, so it is cleared and put straight back.
  // With the common mask 022, `usual` is 0666 & ~022 = 0644, the mode a new file gets without any
  // chmod; the other two entries differ from it or may need a correction.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t usual = 0666 & ~mask;
  const auto archive = [&] {
    return TestArchive()
        .entry(TestHeader("usual", '0', 1).octal(kMode, usual), "x")
        .entry(TestHeader("private", '0', 1).octal(kMode, 0600), "x")
        .entry(TestHeader("open", '0', 1).octal(kMode, 0777), "x")
        .end()
        .bytes();
  };
  auto done = extract(archive());
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(perms(in("usual")), usual);
  EXPECT_EQ(perms(in("private")), 0600u);
  EXPECT_EQ(perms(in("open")), 0777u);

  // Default ACL: owner rw-, group ---, other ---; new files get 0600.
  fs::remove_all(target());
  fs::create_directories(target());
  std::string acl;
  // Appends a number with its lowest byte first, the order the kernel expects in this attribute.
  // The version takes 4 bytes and each of the three entries 2 + 2 + 4, which makes 28 bytes in
  // all.
  const auto put = [&acl](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(char(value >> (8 * i)));
  };
  put(2, 4);  // version
  for (auto [tag, perm] : {std::pair{0x01, 6}, {0x04, 0}, {0x20, 0}}) {
    put(tag, 2);
    put(perm, 2);
    put(0xffffffffu, 4);
  }
  // A file system without ACL support refuses the attribute. The skip then ends the test here, but
  // the part under the umask has already run.
  if (::setxattr(target().c_str(), "system.posix_acl_default", acl.data(),
                 acl.size(), 0) != 0) {
    GTEST_SKIP() << "no default ACLs here";
  }
  // With the umask 077, `usual` is 0600, the same as the ACL yields, and a missing correction of
  // the mode could not be seen.
  if (usual == 0600) GTEST_SKIP() << "the umask gives what the ACL gives";
  done = extract(archive());
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(perms(in("usual")), usual);
  EXPECT_EQ(perms(in("private")), 0600u);
  EXPECT_EQ(perms(in("open")), 0777u);

  // One folder after another, each giving new files its own permissions.
  fs::remove_all(target());
  fs::create_directories(in("plain"));
  fs::create_directories(in("acl"));
  ASSERT_EQ(::setxattr(in("acl").c_str(), "system.posix_acl_default",
                       acl.data(), acl.size(), 0),
            0);
  // The order of the two entries matters. An extraction that learned from `plain` that new files
  // already come out as `usual`, and kept that for the next folder, would leave `acl/usual` at
  // 0600.
  done = extract(
      TestArchive()
          .entry(TestHeader("plain/usual", '0', 1).octal(kMode, usual), "x")
          .entry(TestHeader("acl/usual", '0', 1).octal(kMode, usual), "x")
          .end()
          .bytes());
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(perms(in("plain/usual")), usual);
  EXPECT_EQ(perms(in("acl/usual")), usual);
}

TEST_P(ExtractTest, TruncatedStreamKeepsPartialFile) {
  Bytes archive = TestArchive().file("part", std::string(20000, 'p')).bytes();
  archive.resize(512 + 9000);
  auto done = extract(archive, 700);
  ASSERT_FALSE(done.ok());
  const std::string d = in("part");
  EXPECT_EQ(
      messages(done.error()),
      (std::vector<std::string>{"failed to unpack `" + d + "`",
                                "the archive ended inside the file's data"}));
  EXPECT_EQ(read(d), std::string(9000, 'p'));
}

TEST_P(ExtractTest, StreamErrorInsideDataFailsTheFileInTheStreamsWords) {
  Bytes bytes = TestArchive().file("p2", std::string(9000, 'q')).bytes();
  bytes.resize(4000);
  MemorySource cut(bytes, 1000);
  cut.error_at_end = Error(ErrorKind::kBrokenPipe, "Channel closed");
  auto broken = run_task(extract_archive(cut, target()));
  ASSERT_FALSE(broken.ok());
  const std::string d = in("p2");
  EXPECT_EQ(messages(broken.error()),
            (std::vector<std::string>{"failed to unpack `" + d + "`",
                                      "Channel closed"}));
  EXPECT_EQ(read(d), std::string(3488, 'q'));
}

TEST_P(ExtractTest, LongFileIsWrittenInOrderWhileItsNextPartIsRead) {
  // Parts are 256 KiB, then 1 MiB each; the middle ones are written while
  // the next is read.
  constexpr std::size_t kFirst = 256 * 1024;
  constexpr std::size_t kPart = 1024 * 1024;
  const std::string d = in("long");
  auto failing = [&](std::vector<std::string> tail) {
    std::vector<std::string> all{"failed to unpack `" + d + "`"};
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::vector<std::string> too_large =
      failing({"File too large (os error 27)"});
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t cut;  // archive bytes of data sent; the size if all
    std::optional<Error> stream_error;
    rlim_t file_size_limit;
    std::vector<std::string> messages;  // empty: success
    std::size_t kept;
  };
  const std::size_t size = kFirst + 3 * kPart + 5000;
  const std::size_t cut = kFirst + kPart + kPart / 2 + 1234;
  const Case cases[] = {
      {"whole", size, size, std::nullopt, RLIM_INFINITY, {}, size},
      {"whole, of whole parts",
       kFirst + 2 * kPart,
       kFirst + 2 * kPart,
       std::nullopt,
       RLIM_INFINITY,
       {},
       kFirst + 2 * kPart},
      {"stream ends", size, cut, std::nullopt, RLIM_INFINITY,
       failing({"the archive ended inside the file's data"}), cut},
      {"stream fails", size, cut,
       Error(ErrorKind::kBrokenPipe, "Channel closed"), RLIM_INFINITY,
       failing({"Channel closed"}), cut},
      {"write of a middle part fails", size, size, std::nullopt,
       kFirst + kPart / 2, too_large, kFirst + kPart / 2},
      // Several pieces go to the kernel in one call; this limit cuts one
      // such call short inside a piece, and the next call fails.
      {"write stops inside a piece", size, size, std::nullopt,
       kFirst + kPart / 2 + 3000, too_large, kFirst + kPart / 2 + 3000},
      {"write of the last part fails", size, size, std::nullopt, size - 1000,
       too_large, size - 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) {
      content[i] = static_cast<char>(i * 7 + 3);
    }
    Bytes archive = TestArchive().file("long", content).end().bytes();
    if (c.cut < c.size) archive.resize(512 + c.cut);
    MemorySource source(archive, 64 * 1024);
    source.error_at_end = c.stream_error;
    // Writes past the limit fail with EFBIG once SIGXFSZ is ignored.
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = std::min(c.file_size_limit, before.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto done = run_task(extract_archive(source, target()));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, old_handler);
    if (c.messages.empty()) {
      EXPECT_TRUE(done.ok()) << done.error().chain();
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(messages(done.error()), c.messages);
    }
    EXPECT_TRUE(read(d) == content.substr(0, c.kept))
        << "file of " << fs::file_size(d) << " bytes";
  }
}

TEST_P(ExtractTest, SpecialFilesBecomeRegularFiles) {
  // No device or pipe is ever made: types '6', '3' and '4' give empty regular files. A type the
  // tar format does not define, 'Q' here, is treated as a file with its data.
  const Bytes archive = TestArchive()
                            .header(TestHeader("fifo", '6', 0))
                            .header(TestHeader("chr", '3', 0))
                            .header(TestHeader("blk", '4', 0))
                            .entry(TestHeader("odd", 'Q', 2), "ab")
                            .end()
                            .bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  for (const char* name : {"fifo", "chr", "blk"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in(name))));
    EXPECT_EQ(fs::file_size(in(name)), 0u);
  }
  EXPECT_EQ(read(in("odd")), "ab");
}

TEST_P(ExtractTest, OldStyleDirectoryRule) {
  // Entries of the regular file type whose names end in a slash count as folders, with the GNU
  // magic in the header or with none. `gnu-dir/inner` then needs the first of them to be a real
  // folder.
  const Bytes archive = TestArchive()
                            .file("gnu-dir/", "")
                            .file("plain-dir/", "", TestHeader::Magic::kNone)
                            .file("gnu-dir/inner", "i")
                            .end()
                            .bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_TRUE(fs::is_directory(in("gnu-dir")));
  EXPECT_TRUE(fs::is_directory(in("plain-dir")));
  EXPECT_EQ(read(in("gnu-dir/inner")), "i");
}

TEST_P(ExtractTest, ReadOnlyDirectoryWithFilesExtracts) {
  // Had 0555 been applied as soon as the entry was read, an ordinary user could not create
  // `ro/sub` or `ro/g` afterwards. The second entry for `ro` comes when the folder is already
  // there and must be accepted, again without closing it early.
  const Bytes archive =
      TestArchive()
          .header(TestHeader("ro", '5', 0).octal(kMode, 0555))
          .header(TestHeader("ro/sub", '5', 0).octal(kMode, 0500))
          .file("ro/sub/f", "inside")
          .file("ro/g", "also")
          .header(TestHeader("ro", '5', 0).octal(kMode, 0555))
          .end()
          .bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(perms(in("ro")), 0555u);
  EXPECT_EQ(perms(in("ro/sub")), 0500u);
  EXPECT_EQ(read(in("ro/sub/f")), "inside");
  EXPECT_EQ(read(in("ro/g")), "also");
}

// Small entries are written in batches while the next ones are read: a
// failing entry, wherever it falls among the batches, is the error and
// every entry before it is on disk. Files after it are not, but for those
// written side by side with it, which are whole if there at all; on one
// core there are no such.
TEST_P(ExtractTest, FirstFailingEntryStopsAllAfterIt) {
  constexpr int kFiles = 150;
  for (int failing : {0, 1, 2, 5, 20, 100, kFiles - 1}) {
    SCOPED_TRACE(failing);
    fs::remove_all(target());
    fs::create_directories(target());
    TestArchive archive;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i);
      if (i == failing) fs::create_directories(in(name + "/in-the-way"));
      archive.file(name, std::string(300, static_cast<char>('a' + i % 26)));
    }
    auto done = extract(archive.end().bytes(), 777);
    ASSERT_FALSE(done.ok());
    const std::string d = in("f" + std::to_string(failing));
    EXPECT_EQ(messages(done.error()).front(), "failed to unpack `" + d + "`");
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = in("f" + std::to_string(i));
      if (i < failing) {
        EXPECT_EQ(read(path), std::string(300, static_cast<char>('a' + i % 26)))
            << path;
      } else if (i > failing && helper_threads() == 0) {
        EXPECT_FALSE(fs::exists(path)) << path;
      } else if (i > failing && fs::exists(path)) {
        EXPECT_EQ(read(path), std::string(300, static_cast<char>('a' + i % 26)))
            << path;
      }
    }
  }
}

// Files in one folder are written side by side: of several that fail, the
// error is the first one's in archive order, wherever they fall.
TEST_P(ExtractTest, FirstOfSeveralFailingFilesIsTheError) {
  struct Case {
    const char* name;
    std::vector<int> failing;  // sorted: the first is the error
  };
  const Case cases[] = {
      {"neighbours", {9, 10}},
      {"far apart in one batch", {3, 40}},
      {"every other file", {12, 14, 16, 18, 20, 22}},
      {"the last one too", {5, 63}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    TestArchive archive;
    for (int i = 0; i < 64; ++i) {
      const std::string name = "d/f" + std::to_string(i);
      if (std::count(c.failing.begin(), c.failing.end(), i) > 0) {
        fs::create_directories(in(name + "/in-the-way"));
      }
      archive.file(name, "content " + std::to_string(i));
    }
    auto done = extract(archive.end().bytes(), 777);
    ASSERT_FALSE(done.ok());
    const std::string first = in("d/f" + std::to_string(c.failing.front()));
    EXPECT_EQ(messages(done.error()).front(),
              "failed to unpack `" + first + "`");
    for (int i = 0; i < c.failing.front(); ++i) {
      EXPECT_EQ(read(in("d/f" + std::to_string(i))),
                "content " + std::to_string(i));
    }
  }
}

// Files f0..f(n-1) below `dir` in `a`, each holding its own name: enough
// of them in a row to be written side by side.
void numbered_files(TestArchive& a, const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string name = dir + "f" + std::to_string(i);
    a.file(name, name);
  }
}

// Entries whose order matters, among files that are written side by side:
// each case's tree comes out as written one entry after another.
TEST_P(ExtractTest, OrderHoldsAmongFilesWrittenSideBySide) {
  struct Case {
    const char* name;
    std::function<void(TestArchive&)> entries;
    int count;  // entries, each one counted once
    // Paths below the target and what each holds ("<dir>" a folder).
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"a name written twice: the later wins",
       [&](TestArchive& a) {
         numbered_files(a, "", 8);
         a.file("f3", "again");
         numbered_files(a, "g", 4);
         a.file("f3", "third");
       },
       14,
       {{"f2", "f2"}, {"f3", "third"}, {"gf3", "gf3"}}},
      {"a folder before its files",
       [&](TestArchive& a) {
         numbered_files(a, "", 4);
         a.header(TestHeader("d", '5', 0).octal(kMode, 0755));
         numbered_files(a, "d/", 20);
       },
       25,
       {{"d", "<dir>"}, {"d/f0", "d/f0"}, {"d/f19", "d/f19"}}},
      {"a hard link to a file just written, and its target rewritten",
       [&](TestArchive& a) {
         numbered_files(a, "", 10);
         a.header(testing::link_entry("h", '1', "f7"));
         a.file("f7", "new");
         numbered_files(a, "x", 3);
       },
       15,
       {{"h", "f7"}, {"f7", "new"}, {"xf2", "xf2"}}},
      {"a symbolic link before the files that pass through it",
       [&](TestArchive& a) {
         a.header(TestHeader("real", '5', 0));
         a.header(testing::link_entry("ln", '2', "real"));
         numbered_files(a, "ln/", 16);
       },
       18,
       {{"real/f0", "ln/f0"}, {"real/f15", "ln/f15"}}},
      {"a file that replaces the link its folder was reached by",
       [&](TestArchive& a) {
         a.header(TestHeader("d", '5', 0));
         a.header(testing::link_entry("d/self", '2', "."));
         numbered_files(a, "d/self/", 6);
         a.file("d/self/self", "a file now");
         a.file("d/after", "after");
       },
       10,
       {{"d/f5", "d/self/f5"}, {"d/self", "a file now"}, {"d/after", "after"}}},
      {"files in two folders in turn",
       [&](TestArchive& a) {
         for (int i = 0; i < 12; ++i) {
           a.file("a/" + std::to_string(i), "a" + std::to_string(i));
           a.file("b/" + std::to_string(i), "b" + std::to_string(i));
         }
       },
       24,
       {{"a/0", "a0"}, {"b/11", "b11"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    TestArchive archive;
    c.entries(archive);
    int seen = 0;
    MemorySource source(archive.end().bytes(), 777);
    auto done = run_task(extract_archive(source, target(), [&] { ++seen; }));
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(seen, c.count);
    for (const auto& [path, holds] : c.expected) {
      if (holds == "<dir>") {
        EXPECT_TRUE(fs::is_directory(in(path))) << path;
      } else {
        EXPECT_EQ(read(in(path)), holds) << path;
      }
    }
  }
}

// Entries that need a file written before them, behind files written side
// by side: each one sees it, and fails or succeeds as it would after it.
TEST_P(ExtractTest, LaterEntriesSeeTheFilesBeforeThem) {
  struct Case {
    const char* name;
    std::function<void(TestArchive&)> entries;
    const char* failing;  // the entry named in the error, or null
    const char* file;     // a file that holds "file" at the end
  };
  const Case cases[] = {
      {"an entry below a file",
       [&](TestArchive& a) {
         numbered_files(a, "d/", 8);
         a.file("d/x", "file");
         numbered_files(a, "e/", 8);
         a.file("d/x/y", "below");
       },
       "d/x/y", "d/x"},
      {"a folder entry with a file's name",
       [&](TestArchive& a) {
         numbered_files(a, "d/", 8);
         a.file("d/x", "file");
         a.header(TestHeader("d/x", '5', 0));
       },
       "d/x", "d/x"},
      {"a folder named again above its files",
       [&](TestArchive& a) {
         numbered_files(a, "d/e/", 8);
         a.file("d/e/x", "file");
         a.header(TestHeader("d", '5', 0).octal(kMode, 0700));
         a.header(TestHeader("d/e", '5', 0).octal(kMode, 0700));
         numbered_files(a, "d/e/g", 8);
       },
       nullptr, "d/e/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    TestArchive archive;
    c.entries(archive);
    auto done = extract(archive.end().bytes(), 777);
    if (c.failing != nullptr) {
      ASSERT_FALSE(done.ok());
      EXPECT_NE(done.error().chain().find(in(c.failing)), std::string::npos)
          << done.error().chain();
    } else {
      ASSERT_TRUE(done.ok()) << done.error().chain();
    }
    EXPECT_EQ(read(in(c.file)), "file");
  }
}

// The held-back permissions of a folder come last, after every file
// written in it side by side; its files keep theirs.
TEST_P(ExtractTest, FolderModeComesAfterFilesWrittenSideBySide) {
  TestArchive archive;
  archive.header(TestHeader("ro", '5', 0).octal(kMode, 0555));
  for (int i = 0; i < 40; ++i) {
    archive
        .header(TestHeader("ro/f" + std::to_string(i), '0', 1)
                    .octal(kMode, i % 2 == 0 ? 0640 : 0604))
        .raw(Bytes(512, 'x'));
  }
  auto done = extract(archive.end().bytes());
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(perms(in("ro")), 0555u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(perms(in("ro/f" + std::to_string(i))),
              i % 2 == 0 ? 0640u : 0604u);
  }
}

// A hostile archive whose links make each resolution of a parent through
// them walk a deep chain of folders again and again (as bench/walk_bomb.py
// writes it): a chain `a/a/.../a` of 1000 folders, links in its deepest
// folder that climb out and back in, and top-level links "p" and "q" into
// them, then `entries` empty files below `tops` in turn.
Bytes walk_bomb(const std::vector<std::string>& tops, int entries) {
  constexpr int kDepth = 1000, kLinks = 6, kUps = 19;
  std::string deep = "a";
  for (int i = 1; i < kDepth; ++i) deep += "/a";
  TestArchive archive;
  archive.long_record('L', deep).header(TestHeader("a", '5', 0));
  for (int i = 1; i <= kLinks; ++i) {
    std::string text;
    for (int k = 0; k < kUps; ++k) text += "../a/";
    text += i < kLinks ? "l" + std::to_string(i + 1) : ".";
    archive.long_record('L', deep + "/l" + std::to_string(i))
        .header(symlink_entry("l", text));
  }
  for (const std::string& top : tops) {
    archive.long_record('K', deep + "/l1").header(symlink_entry(top, "l"));
  }
  for (int n = 0; n < entries; ++n) {
    archive.file(tops[static_cast<std::size_t>(n) % tops.size()] + "/f" +
                     std::to_string(n),
                 "");
  }
  return archive.end().bytes();
}

// The links' lookups over a whole archive come out of one budget: entries
// whose parents take turns between two link-reached folders end the
// extraction once it is spent, at the entry that would spend more, while
// entries that all share one such parent resolve it once and complete.
TEST_P(ExtractTest, WalkBombEndsOnTheArchivesLinkBudget) {
  auto refused = extract(walk_bomb({"p", "q"}, 1000), 65536);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidData);
  // Eleven entries have come: the chain's folder, six links, "p", "q" and
  // the files "p/f0" and "q/f1".
  const std::uint64_t limit =
      WalkBudget::kBaseSteps + 11 * WalkBudget::kStepsPerEntry;
  EXPECT_EQ(
      messages(refused.error()),
      (std::vector<std::string>{"could not canonicalize `" + in("q") + "`",
                                "the archive's links ask for more than " +
                                    std::to_string(limit) + " lookups"}));
  EXPECT_TRUE(fs::exists(in("p/f0")));
  EXPECT_FALSE(fs::exists(in("p/f2")));

  fs::remove_all(target());
  fs::create_directories(target());
  auto done = extract(walk_bomb({"p"}, 1000), 65536);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_TRUE(fs::is_regular_file(in("p/f0")));
  EXPECT_TRUE(fs::is_regular_file(in("p/f999")));
  expect_outside_untouched();
}

// A batch of entries is written while the next is read: an entry that fails
// in it is still the one reported when the stream breaks in a later entry.
TEST_P(ExtractTest, FailureBeforeABrokenStreamIsTheOneReported) {
  for (int failing : {0, 3, 7}) {
    SCOPED_TRACE(failing);
    fs::remove_all(target());
    fs::create_directories(target());
    TestArchive archive;
    for (int i = 0; i < 30; ++i) {
      const std::string name = "f" + std::to_string(i);
      if (i == failing) fs::create_directories(in(name + "/in-the-way"));
      archive.file(name, std::string(300, 'x'));
    }
    Bytes bytes = archive.bytes();
    // Each file takes 1024 bytes of archive: a 512-byte header and 300 bytes padded to 512. The
    // cut thus leaves `f0` to `f19` whole and 700 - 512 = 188 bytes of the data of `f20`. All
    // failing positions lie before it, so their error must win over the broken stream.
    bytes.resize(20 * 1024 + 700);  // inside the data of f20
    auto done = extract(bytes, 777);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(messages(done.error()).front(),
              "failed to unpack `" + in("f" + std::to_string(failing)) + "`");
  }
}

// A directory entry that claims data has them skipped, however many; the
// entries around it are written as usual.
TEST_P(ExtractTest, DirectoryDataAreSkipped) {
  // One byte still occupies a full 512-byte block, and 300 KiB is more than the 256 KiB first part
  // of a long file. If the skipping were off by a block, the header of `d/after` would not be
  // found.
  for (std::size_t size : {std::size_t{1}, std::size_t{300} * 1024}) {
    SCOPED_TRACE(size);
    fs::remove_all(target());
    fs::create_directories(target());
    const Bytes archive =
        TestArchive()
            .file("before", "1")
            .entry(TestHeader("d", '5', size), std::string(size, 'x'))
            .file("d/after", "2")
            .end()
            .bytes();
    auto done = extract(archive);
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(read(in("before")), "1");
    EXPECT_TRUE(fs::is_directory(in("d")));
    EXPECT_EQ(read(in("d/after")), "2");
  }
}

TEST_P(ExtractTest, FailedRunLeavesDirectoriesWritable) {
  Bytes archive = TestArchive()
                      .header(TestHeader("ro", '5', 0).octal(kMode, 0555))
                      .file("ro/f", "x")
                      .bytes();
  archive.resize(archive.size() + 100, 0x41);  // a broken header
  auto done = extract(archive);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(messages(done.error()),
            (std::vector<std::string>{"failed to iterate over archive",
                                      "the archive ended inside a header"}));
  // Its owner's, as while the archive was read; nobody else's yet.
  EXPECT_EQ(perms(in("ro")), 0700u);
}

TEST_P(ExtractTest, ExistingDirectoryIsReusedAndMissingParentsCreated) {
  // The folder is closed even to its owner's writes (0500) before extraction starts. An ordinary
  // user can put `x` into it only if extraction opens it first, and at the end it must carry the
  // entry's 0711. The parents `new`, `new/a` and `new/a/b` have no entries of their own and are
  // made on the way.
  fs::create_directories(in("d"));
  ::chmod(in("d").c_str(), 0500);
  const Bytes archive = TestArchive()
                            .header(TestHeader("d", '5', 0).octal(kMode, 0711))
                            .file("d/x", "1")
                            .file("new/a/b/c", "2")
                            .end()
                            .bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(perms(in("d")), 0711u);
  EXPECT_EQ(read(in("d/x")), "1");
  EXPECT_EQ(read(in("new/a/b/c")), "2");
}

TEST_P(ExtractTest, ReaderErrorsAreWrapped) {
  Bytes archive = TestArchive().file("a", "x").end().bytes();
  // Byte 3 lies in the name field, which comes first in the header. Flipping its lowest bit
  // changes the sum of the header bytes by one, and the stored checksum no longer agrees.
  archive[3] ^= 1;
  auto done = extract(archive);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(messages(done.error()),
            (std::vector<std::string>{"failed to iterate over archive",
                                      "archive header checksum mismatch"}));
}

TEST_P(ExtractTest, ControlCharactersInNamesAreEscapedInMessages) {
  const Bytes archive = TestArchive()
                            .header(symlink_entry("ln\x1b[2J", outside()))
                            .file("ln\x1b[2J/x", "evil")
                            .header(TestHeader("d\x07", '5', 0))
                            .file("d\x07", "in the way")
                            .end()
                            .bytes();
  auto done = extract(archive);
  ASSERT_FALSE(done.ok());
  // This message names the target and not the entry, so the escape sequence in the link's name has
  // no way into it. The second run below uses a failure whose message does include the entry's
  // name.
  EXPECT_EQ(done.error().message(), outside_error(resolved_target()));
  fs::remove_all(target());
  fs::create_directories(in("d\x07/child"));
  auto again = extract(TestArchive().file("d\x07", "x").end().bytes());
  ASSERT_FALSE(again.ok());
  // The expected text holds a backslash, an x and two digits in place of the bell character
  // itself.
  EXPECT_EQ(again.error().message(),
            "failed to unpack `" + target() + "/d\\x07`");
}

// A name of about a megabyte (the most a pax record may carry) made of half
// a million one-letter folders: each kind of entry fails on the name's
// length, with memory and work in proportion to the name, not its square.
TEST_P(ExtractTest, NameOfVeryManyComponentsFailsCleanly) {
  // 500000 times `a/` gives 1000000 bytes, and the pax record puts this name in place of the short
  // one in each header below.
  std::string deep;
  for (int i = 0; i < 500000; ++i) deep += "a/";
  const std::string pax = archive::read_testing::pax_record("path", deep + "x");
  const std::pair<const char*, TestHeader> cases[] = {
      {"file", TestHeader("f", '0', 0)},
      {"directory", TestHeader("d", '5', 0)},
      {"symbolic link", symlink_entry("l", "f")},
  };
  for (const auto& [name, header] : cases) {
    SCOPED_TRACE(name);
    const Bytes archive = TestArchive()
                              .entry(TestHeader("p", 'x', pax.size()), pax)
                              .header(header)
                              .file("after", "not reached")
                              .end()
                              .bytes();
    auto done = extract(archive, 65536);
    ASSERT_FALSE(done.ok());
    // The text comes from the system's error for names that are too long. The chain may quote the
    // name, so only its first 300 characters are printed on a failure.
    EXPECT_NE(done.error().chain().find("too long"), std::string::npos)
        << done.error().chain().substr(0, 300);
    EXPECT_FALSE(fs::exists(in("after")));
    // Not even the first folder of the path may be left behind by an entry that fails on its
    // length.
    EXPECT_FALSE(fs::exists(in("a")));
  }
  expect_outside_untouched();
}

// Some file systems (NFS among them) report a failed write only when the
// file is closed. A blocking pool whose every close fails with EIO stands in
// for one: each way a file gets written must then fail its entry rather
// than report success. The extraction runs in a fresh copy of this test
// program, since the failing closes cannot be undone.
TEST_P(ExtractTest, FailedCloseOfAWrittenFileFailsTheEntry) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string archive_path = dir_ / "close.tar";
  // A sparse entry: 512 bytes of data, then a hole to 4096 bytes.
  TestHeader sparse("sparse", 'S', 512);
  sparse.octal({archive::kSparse.offset, 12}, 0);
  sparse.octal({archive::kSparse.offset + 12, 12}, 512);
  sparse.octal({archive::kSparse.offset + 24, 12}, 4096);
  sparse.octal({archive::kSparse.offset + 36, 12}, 0);
  sparse.octal(archive::kRealSize, 4096);
  struct Case {
    const char* name;
    Bytes archive;
    std::string outcome;
  };
  const Case cases[] = {
      {"small file, written in a batch",
       TestArchive().file("small", "s").end().bytes(),
       "failed to unpack `" + in("small") +
           "`: Input/output error (os error 5)"},
      {"long file, written in runs",
       TestArchive().file("long", std::string(300000, 'l')).end().bytes(),
       "failed to unpack `" + in("long") +
           "`: Input/output error (os error 5)"},
      {"sparse file, written on its own",
       TestArchive().header(sparse).data(std::string(512, 's')).end().bytes(),
       "failed to unpack `" + in("sparse") +
           "`: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    archive::read_testing::write_file(
        archive_path, std::string(c.archive.begin(), c.archive.end()));
    // The child runs its one test whatever sharding or report file the
    // parent was given.
    const std::string command =
        "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_OUTPUT "
        "KARVELO_CLOSE_FAILS_ARCHIVE='" +
        archive_path + "' KARVELO_CLOSE_FAILS_TARGET='" + target() + "' '" +
        self +
        "' --gtest_also_run_disabled_tests"
        " --gtest_filter=CloseFailsChild.DISABLED_Extracts 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, child) != nullptr) output += buf;
    ASSERT_EQ(::pclose(child), 0) << output;
    const std::string marker = "OUTCOME: ";
    const std::size_t at = output.find(marker);
    ASSERT_NE(at, std::string::npos) << output;
    const std::size_t end = output.find('\n', at);
    const std::string outcome =
        output.substr(at + marker.size(), end - at - marker.size());
    if (outcome == "unsupported") GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(outcome, c.outcome);
  }
}

// Run only by the test above, in a process of its own.
TEST(CloseFailsChild, DISABLED_Extracts) {
  // The test's DISABLED_ prefix keeps it out of ordinary runs. If someone runs it by hand without
  // both variables, it skips instead of extracting from a null path.
  const char* archive_path = std::getenv("KARVELO_CLOSE_FAILS_ARCHIVE");
  const char* target = std::getenv("KARVELO_CLOSE_FAILS_TARGET");
  if (archive_path == nullptr || target == nullptr) {
    GTEST_SKIP() << "run by ExtractTest.FailedCloseOfAWrittenFileFailsTheEntry";
  }
  MemorySource source(archive::read_testing::read_file(archive_path));
  // Only the blocking pool's one thread, where files are written and
  // closed, gets the filter; the rest of the process (a sanitizer reading
  // debug information, say) closes as usual.
  auto filter_this_thread = [] {
    // The program loads the number of the system call and compares it with close. On a match it
    // goes on to the next instruction, which returns EIO without running the call; otherwise it
    // jumps over that one to the instruction that allows the call. A filtered close leaves its
    // descriptor open.
    static struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                                 filter};
    // The order matters: a process without privileges may install a filter only after giving up
    // the gain of new ones. If either call fails, the lambda returns false and the test reports
    // "unsupported".
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
  };
  bool filtered = false;
  // The filter has to be in place on the pool's thread before extraction starts its first job
  // there, hence the wait for its result. The coroutine uses the lambda's captures while it runs;
  // the lambda lives until the end of this full expression, and `run_task` has returned by then.
  auto done = run_task([&]() -> asio::awaitable<Result<void>> {
    filtered = co_await run_blocking(filter_this_thread);
    if (!filtered) co_return ok();
    co_return co_await extract_archive(source, target);
  }());
  // This must be tested before `done`, which holds success when no filter could be set and nothing
  // was extracted.
  if (!filtered) {
    std::printf("OUTCOME: unsupported\n");
    std::fflush(stdout);
    return;
  }
  // The parent reads the outcome up to the first newline, so the chain has to fit on one line.
  const std::string outcome = done.ok() ? "success" : done.error().chain();
  std::printf("OUTCOME: %s\n", outcome.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace karvelo::recv
