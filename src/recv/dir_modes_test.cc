#include "recv/dir_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "archive/tar_test_util.h"
#include "base/file_handle.h"

namespace karvelo::recv {
namespace {

namespace fs = std::filesystem;
using archive::read_testing::ScratchDir;

class DirModesTest : public ::testing::Test {
 protected:
  DirModesTest() { fs::create_directories(target()); }

  std::string target() const { return dir_ / "target"; }
  std::string in(const std::string& rel) const { return target() + "/" + rel; }

  void hold(DirModes& modes, const std::string& rel, mode_t mode) {
    fs::create_directories(in(rel));
    struct stat st;
    ASSERT_EQ(::stat(in(rel).c_str(), &st), 0);
    ASSERT_TRUE(modes.hold(rel, st, mode, mode).ok());
  }
  mode_t perms(const std::string& rel) const {
    struct stat st;
    if (::lstat(in(rel).c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
  }

  ScratchDir dir_;
};

// Of several records for one folder, in or out of the order a walk lists
// folders, the last one held wins; siblings and parents keep their own.
TEST_F(DirModesTest, LaterRecordForAFolderWins) {
  DirModes modes;
  hold(modes, "a", 0750);
  hold(modes, "a/b", 0700);
  hold(modes, "c", 0711);
  hold(modes, "a/b", 0705);  // again, after another path
  hold(modes, "a", 0751);    // and its parent again, right after
  auto target = Target::open(this->target());
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(modes.apply(*target).ok());
  EXPECT_EQ(perms("a"), 0751u);
  EXPECT_EQ(perms("a/b"), 0705u);
  EXPECT_EQ(perms("c"), 0711u);
}

// A folder that is gone, replaced by another or by a link by the end is
// left alone, and so is whatever is there now.
TEST_F(DirModesTest, FolderGoneOrReplacedIsLeftAlone) {
  DirModes modes;
  hold(modes, "gone", 0500);
  hold(modes, "replaced", 0500);
  hold(modes, "linked", 0500);
  hold(modes, "kept", 0500);
  fs::create_directories(dir_ / "elsewhere");
  ::chmod((dir_ / "elsewhere").c_str(), 0700);
  fs::remove(in("gone"));
  fs::rename(in("replaced"), in("replaced.old"));
  fs::create_directory(in("replaced"));
  ::chmod(in("replaced").c_str(), 0700);
  fs::rename(in("linked"), in("linked.old"));
  fs::create_directory_symlink(dir_ / "elsewhere", in("linked"));
  auto target = Target::open(this->target());
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(modes.apply(*target).ok());
  EXPECT_EQ(perms("replaced"), 0700u);
  EXPECT_NE(perms("replaced.old"), 0500u);
  EXPECT_NE(perms("linked.old"), 0500u);
  EXPECT_EQ(perms("../elsewhere"), 0700u);
  EXPECT_EQ(perms("kept"), 0500u);
}

// Through fchmodat2 and through the path older kernels take, the mode goes
// to the folder behind the path-only handle.
TEST_F(DirModesTest, ChmodFolderSetsTheModeWithOrWithoutFchmodat2) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "fchmodat2");
    const std::string rel = fallback ? "old" : "new";
    fs::create_directories(in(rel));
    FileHandle dir(::open(in(rel).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.is_open());
    force_chmod_fallback(fallback);
    const int rc = chmod_folder(dir.get(), 0750);
    force_chmod_fallback(false);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(perms(rel), 0750u);
  }
}

}  // namespace
}  // namespace karvelo::recv
