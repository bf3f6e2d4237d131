#include "recv/entry_steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/tar_test_util.h"
#include "recv/extract.h"
#include "recv/extract_testing.h"

namespace karvelo::recv {
namespace {

namespace fs = std::filesystem;
using archive::read_testing::Bytes;
using archive::read_testing::MemorySource;
using archive::read_testing::run_task;
using archive::read_testing::ScratchDir;
using archive::read_testing::TestArchive;
using archive::read_testing::TestHeader;
using testing::messages;

// Each kind of entry whose place cannot take it fails with its destination
// outermost and the system's words at the end, and names no path twice; a
// way that is blocked further up fails as a folder that could not be made.
TEST(EntryStepsTest, EntriesThatCannotBeMadeFailInTheirOwnWords) {
  ScratchDir dir;
  const std::string t = dir / "target";
  fs::create_directories(t);
  const std::string r = fs::canonical(t).string();
  const std::string not_a_folder = "Not a directory (os error 20)";
  struct Case {
    const char* name;
    TestArchive entries;  // after a file "f" and a folder "d"
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"folder under a file",
       TestArchive().header(TestHeader("f/d", '5', 0)),
       {"failed to unpack `" + t + "/f/d`", not_a_folder}},
      {"symbolic link under a file",
       TestArchive().header(testing::link_entry("f/l", '2', "x")),
       {"failed to unpack `" + t + "/f/l`", not_a_folder}},
      {"hard link under a file",
       TestArchive().header(testing::link_entry("f/h", '1', "f")),
       {"failed to unpack `" + t + "/f/h`",
        "could not create a hard link to `" + r + "/f`", not_a_folder}},
      {"hard link to a folder",
       TestArchive().header(testing::link_entry("h", '1', "d")),
       {"failed to unpack `" + t + "/h`",
        "could not create a hard link to `" + r + "/d`",
        "Operation not permitted (os error 1)"}},
      {"file under a file",
       TestArchive().file("f/x", "x"),
       {"failed to unpack `" + t + "/f/x`", not_a_folder}},
      {"file further under a file",
       TestArchive().file("f/sub/x", "x"),
       {"failed to create `" + t + "/f/sub`", not_a_folder}},
      {"folder where the file is",
       TestArchive().header(TestHeader("f", '5', 0)),
       {"failed to unpack `" + t + "/f`", "File exists (os error 17)"}},
      {"file where the folder is",
       TestArchive().file("d", "x"),
       {"failed to unpack `" + t + "/d`", "could not remove what is there",
        "Is a directory (os error 21)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t);
    fs::create_directories(t);
    TestArchive archive;
    archive.file("f", "file").header(TestHeader("d", '5', 0));
    archive.raw(c.entries.bytes()).end();
    MemorySource source(archive.bytes(), 1000);
    auto done = run_task(extract_archive(source, t));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(messages(done.error()), c.chain);
  }
}

// A target the receiver may not write: each entry that cannot go there names
// itself with the system's words, and a folder that cannot be made on the
// way names that folder. Root writes any folder, so the test skips there.
TEST(EntryStepsTest, TargetItMayNotWriteNamesEachEntry) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  ScratchDir dir;
  const std::string t = dir / "target";
  fs::create_directories(t);
  const std::string denied = "Permission denied (os error 13)";
  struct Case {
    const char* name;
    TestArchive entries;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"file",
       TestArchive().file("f", "x"),
       {"failed to unpack `" + t + "/f`", denied}},
      {"folder",
       TestArchive().header(TestHeader("d", '5', 0)),
       {"failed to unpack `" + t + "/d`", denied}},
      {"symbolic link",
       TestArchive().header(testing::link_entry("l", '2', "x")),
       {"failed to unpack `" + t + "/l`", denied}},
      {"file in a missing folder",
       TestArchive().file("a/f", "x"),
       {"failed to create `" + t + "/a`", denied}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(t, fs::perms::owner_read | fs::perms::owner_exec);
    TestArchive archive;
    archive.raw(c.entries.bytes()).end();
    MemorySource source(archive.bytes(), 1000);
    auto done = run_task(extract_archive(source, t));
    fs::permissions(t, fs::perms::owner_all);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(messages(done.error()), c.chain);
  }
}

}  // namespace
}  // namespace karvelo::recv
