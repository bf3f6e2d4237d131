/*
 * Runs whole in-memory archives through `extract_archive` and compares the complete chain of error
 * messages, outermost first. Each case puts one entry that cannot be made behind two that can, so
 * the failure passes through the scheduler, the entry steps and `entry_error` before it is
 * checked.
 */
#include "recv/entry_steps.h"

#include <gtest/gtest.h>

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

// Each kind of entry whose place cannot take it fails in its own words,
// with the entry's destination outermost; a way that is blocked further up
// fails as a folder that could not be made.
TEST(EntryStepsTest, EntriesThatCannotBeMadeFailInTheirOwnWords) {
  ScratchDir dir;
  const std::string t = dir / "target";
  fs::create_directories(t);
  // Hard link errors name their source below `target.real()`, the others use the target as it was
  // given; the two differ when the scratch folder is reached through a link.
  const std::string r = fs::canonical(t).string();
  struct Case {
    const char* name;
    TestArchive entries;  // after a file "f" and a folder "d"
    std::vector<std::string> chain;
  };
  // The failing stage sets the depth of the chain. Creating `f/x` fails as kContent and is wrapped
  // twice around the system error; `f/sub/x` already fails in `place`, as kPrepare, so no "failed
  // to unpack" is added.
  const Case cases[] = {
      {"folder under a file",
       TestArchive().header(TestHeader("f/d", '5', 0)),
       {"failed to unpack `" + t + "/f/d`", "could not create directory `" + t +
                                                "/f/d` when creating dir " + t +
                                                "/f/d"}},
      {"symbolic link under a file",
       TestArchive().header(testing::link_entry("f/l", '2', "x")),
       {"failed to unpack `" + t + "/f/l`",
        "Not a directory (os error 20) when symlinking x to " + t + "/f/l"}},
      {"hard link under a file",
       TestArchive().header(testing::link_entry("f/h", '1', "f")),
       {"failed to unpack `" + t + "/f/h`",
        "could not create a hard link from `" + r + "/f` to `" + t +
            "/f/h` when hard linking " + r + "/f to " + t + "/f/h"}},
      {"hard link to a folder",
       TestArchive().header(testing::link_entry("h", '1', "d")),
       {"failed to unpack `" + t + "/h`",
        "could not create a hard link from `" + r + "/d` to `" + t +
            "/h` when hard linking " + r + "/d to " + t + "/h"}},
      {"file under a file",
       TestArchive().file("f/x", "x"),
       {"failed to unpack `" + t + "/f/x`",
        "failed to unpack `f/x` into `" + t + "/f/x`",
        "Not a directory (os error 20)"}},
      {"file further under a file",
       TestArchive().file("f/sub/x", "x"),
       {"failed to create `" + t + "/f/sub`",
        "could not create directory path `" + t + "/f/sub`",
        "Not a directory (os error 20)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `f` and `d` from the case before must not linger; `r` stays valid because the same path is
    // made again.
    fs::remove_all(t);
    fs::create_directories(t);
    TestArchive archive;
    archive.file("f", "file").header(TestHeader("d", '5', 0));
    archive.raw(c.entries.bytes()).end();
    MemorySource source(archive.bytes(), 1000);
    auto done = run_task(extract_archive(source, t));
    // Stops here on success, since there would be no error to read below.
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(messages(done.error()), c.chain);
  }
}

}  // namespace
}  // namespace karvelo::recv
