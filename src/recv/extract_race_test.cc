// Another local user who can write into folders below the target and
// rearranges them while an archive is extracted: the hook stops extraction
// at the exact step a test names, the test swaps a folder for a symbolic
// link to a folder outside, and nothing outside may change.
#include "recv/extract_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/tar_test_util.h"
#include "recv/destination.h"
#include "recv/extract.h"
#include "recv/extract_testing.h"

namespace karvelo::recv {

namespace {
std::function<void(ExtractStep, std::string_view)> the_hook;
}  // namespace

void extract_test_hook(ExtractStep step, std::string_view below) {
  if (the_hook) the_hook(step, below);
}

namespace {

namespace fs = std::filesystem;
using archive::kMode;
using archive::kRealSize;
using archive::kSparse;
using archive::read_testing::Bytes;
using archive::read_testing::MemorySource;
using archive::read_testing::run_task;
using archive::read_testing::ScratchDir;
using archive::read_testing::TestArchive;
using archive::read_testing::TestHeader;

struct Snapshot {
  mode_t mode = 0;
  struct timespec mtime {};
  std::vector<std::string> entries;
  bool operator==(const Snapshot& o) const {
    return mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && entries == o.entries;
  }
};

Snapshot snapshot(const std::string& path) {
  Snapshot s;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    s.mode = st.st_mode;
    s.mtime = st.st_mtim;
  }
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& e : fs::recursive_directory_iterator(path, ec)) {
      s.entries.push_back(e.path().string());
    }
  }
  return s;
}

class ExtractRaceTest : public ::testing::TestWithParam<bool> {
 protected:
  ExtractRaceTest() {
    force_user_space_resolution(GetParam());
    fs::create_directories(target());
    fs::create_directories(outside() + "/folder");
    ::chmod((outside() + "/folder").c_str(), 0700);
    archive::read_testing::write_file(outside() + "/key", "secret");
    ::chmod((outside() + "/key").c_str(), 0600);
  }
  ~ExtractRaceTest() override {
    the_hook = nullptr;
    force_user_space_resolution(false);
  }

  std::string target() const { return dir_ / "target"; }
  std::string outside() const { return dir_ / "outside"; }
  std::string in(std::string_view rel) const {
    return target() + "/" + std::string(rel);
  }

  Result<void> extract(const Bytes& bytes) {
    MemorySource source(bytes, 1000);
    return run_task(extract_archive(source, target()));
  }

  // Moves the folder `rel` aside (to `rel` + ".moved") and puts a link to
  // `to` in its place, once, when the hook reaches `step` at `below`.
  void swap_at(ExtractStep step, std::string below, std::string rel,
               std::string to) {
    the_hook = [=, this, done = false](ExtractStep s,
                                       std::string_view b) mutable {
      if (done || s != step || b != below) return;
      done = true;
      ++swaps_;
      fs::rename(in(rel), in(rel + ".moved"));
      fs::create_symlink(to, in(rel));
    };
  }

  int swaps_ = 0;
  ScratchDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, ExtractRaceTest, ::testing::Bool(),
                         testing::resolution_name);

// A folder's own permissions come at the end of the archive; by then the
// folder at its path may be a link to anything, or another folder.
TEST_P(ExtractRaceTest, HeldBackModeGoesOnlyToTheFolderMade) {
  struct Case {
    const char* name;
    const char* to;  // what the link put in the folder's place leads to
  };
  const Case cases[] = {
      {"link to a folder outside", "folder"},
      {"link to a file outside", "key"},
      {"another folder in its place", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    const Snapshot before = snapshot(outside());
    const Snapshot folder = snapshot(outside() + "/folder");
    const Snapshot key = snapshot(outside() + "/key");
    swaps_ = 0;
    if (c.to != nullptr) {
      swap_at(ExtractStep::kBeforeFolderModes, "", "pub/victim",
              outside() + "/" + c.to);
    } else {
      the_hook = [this](ExtractStep s, std::string_view) {
        if (s != ExtractStep::kBeforeFolderModes) return;
        ++swaps_;
        fs::rename(in("pub/victim"), in("pub/victim.moved"));
        fs::create_directory(in("pub/victim"));
        ::chmod(in("pub/victim").c_str(), 0700);
      };
    }
    const Bytes archive =
        TestArchive()
            .header(TestHeader("pub", '5', 0).octal(kMode, 0777))
            .header(TestHeader("pub/victim", '5', 0).octal(kMode, 0777))
            .file("pub/victim/f", "inside")
            .end()
            .bytes();
    auto done = extract(archive);
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_EQ(swaps_, 1);
    EXPECT_EQ(snapshot(outside()), before);
    EXPECT_EQ(snapshot(outside() + "/folder"), folder);
    EXPECT_EQ(snapshot(outside() + "/key"), key);
    // The folder made is left as it was while the archive was read: its
    // owner's alone.
    EXPECT_EQ(snapshot(in("pub/victim.moved")).mode & 07777, 0700u);
    if (c.to == nullptr) {
      EXPECT_EQ(snapshot(in("pub/victim")).mode & 07777, 0700u);
    }
    EXPECT_EQ(snapshot(in("pub")).mode & 07777, 0777u);
  }
}

// While the archive is read, no folder it makes lets group or others
// write into it, whatever the archive says; at the end each gets its own.
TEST_P(ExtractRaceTest, FoldersAreClosedToOthersUntilTheEnd) {
  std::vector<mode_t> seen;
  the_hook = [&](ExtractStep s, std::string_view b) {
    if (s == ExtractStep::kParentReady && b == "open/deeper/f") {
      seen.push_back(snapshot(in("open")).mode & 07777);
      seen.push_back(snapshot(in("open/deeper")).mode & 07777);
      seen.push_back(snapshot(in("open/deeper/made")).mode & 07777);
    }
  };
  const Bytes archive =
      TestArchive()
          .header(TestHeader("open", '5', 0).octal(kMode, 01777))
          .header(TestHeader("open/deeper", '5', 0).octal(kMode, 0575))
          .file("open/deeper/made/g", "missing parent made on the way")
          .file("open/deeper/f", "x")
          .end()
          .bytes();
  auto done = extract(archive);
  ASSERT_TRUE(done.ok()) << done.error().chain();
  for (mode_t mode : seen) EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(snapshot(in("open")).mode & 07777, 01777u);  // sticky kept
  EXPECT_EQ(snapshot(in("open/deeper")).mode & 07777, 0575u);
}

// A read-only folder swapped for a link to a folder outside after the last
// entry keeps its place there, the folder outside keeps its mode, and the
// caller hears of the folder whose permissions were not set.
TEST_P(ExtractRaceTest, FolderSwappedBeforeItsModeIsReported) {
  swap_at(ExtractStep::kBeforeFolderModes, "", "ro", outside() + "/folder");
  const Bytes archive = TestArchive()
                            .header(TestHeader("ro", '5', 0).octal(kMode, 0555))
                            .file("ro/f", "x")
                            .end()
                            .bytes();
  MemorySource source(archive, 1000);
  std::vector<std::vector<std::string>> refused;
  auto opened = Target::open(target());
  ASSERT_TRUE(opened.ok());
  auto done = run_task(extract_archive(
      source, std::make_shared<const Target>(std::move(*opened)), {},
      [&](Refusal r) {
        EXPECT_EQ(r.kind, RefusalKind::kModeNotSet);
        EXPECT_EQ(r.name, "ro");
        refused.push_back(testing::messages(r.why));
      }));
  ASSERT_TRUE(done.ok()) << done.error().chain();
  EXPECT_EQ(swaps_, 1);
  EXPECT_EQ(snapshot(outside() + "/folder").mode & 07777, 0700u);
  const std::vector<std::vector<std::string>> expected = {
      {"failed to unpack `" + in("ro") + "`",
       "the folder was moved or replaced before its permissions could be set "
       "to 555"}};
  EXPECT_EQ(refused, expected);
}

// Between opening an entry's parent and making the entry, the parent (or a
// folder on its way) is swapped for a link to a folder outside. The entry
// lands in the folder that was opened, which is still inside the target,
// or fails with the containment error; nothing outside changes.
TEST_P(ExtractRaceTest, SwappedFolderNeverLetsAnEntryOut) {
  TestHeader sparse("d/sparse", 'S', 512);
  sparse.octal({kSparse.offset, 12}, 0);
  sparse.octal({kSparse.offset + 12, 12}, 512);
  sparse.octal({kSparse.offset + 24, 12}, 65536);
  sparse.octal({kSparse.offset + 36, 12}, 0);
  sparse.octal(kRealSize, 65536);
  struct Case {
    const char* name;
    TestArchive entries;  // after the folder d and the file f
    ExtractStep step;
    const char* at;       // the step's path below the target
    const char* swapped;  // the folder swapped for a link
    const char* lands;    // where the entry is found afterwards
  };
  const Case cases[] = {
      {"sparse file", TestArchive().header(sparse).data(std::string(512, 's')),
       ExtractStep::kParentReady, "d/sparse", "d", "d.moved/sparse"},
      {"symbolic link",
       TestArchive().header(testing::link_entry("d/ln", '2', "x")),
       ExtractStep::kParentReady, "d/ln", "d", "d.moved/ln"},
      {"hard link", TestArchive().header(testing::link_entry("d/h", '1', "f")),
       ExtractStep::kParentReady, "d/h", "d", "d.moved/h"},
      {"missing parent", TestArchive().file("d/new/deeper/x", "x"),
       ExtractStep::kBeforeMakeFolder, "d/new", "d", "d.moved/new/deeper/x"},
      {"file behind a link inside",
       TestArchive()
           .header(testing::link_entry("ln", '2', "d"))
           .file("ln/x", "x"),
       ExtractStep::kParentReady, "ln/x", "d", "d.moved/x"},
      {"long file", TestArchive().file("d/long", std::string(600000, 'l')),
       ExtractStep::kParentReady, "d/long", "d", "d.moved/long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    const Snapshot before = snapshot(outside());
    const Snapshot folder = snapshot(outside() + "/folder");
    swap_at(c.step, c.at, c.swapped, outside() + "/folder");
    TestArchive archive;
    archive.header(TestHeader("d", '5', 0).octal(kMode, 0777))
        .file("f", "source")
        .raw(c.entries.bytes())
        .end();
    swaps_ = 0;
    auto done = extract(archive.bytes());
    EXPECT_EQ(swaps_, 1);
    EXPECT_EQ(snapshot(outside()), before);
    EXPECT_EQ(snapshot(outside() + "/folder"), folder);
    if (done.ok()) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(in(c.lands))));
    } else {
      EXPECT_EQ(done.error().message().rfind(
                    "trying to unpack outside of destination path", 0),
                0u)
          << done.error().chain();
    }
  }
}

}  // namespace
}  // namespace karvelo::recv
