// The probe of the receiver's target folder on real folders: a writable one
// passes and stays empty; one the process may not write or search, one on a
// read-only file system and one that is missing fail with what is wrong and
// the path; the target is opened first, as the receiver does. Permission
// cases are skipped as root, whom modes do not stop.
#include "recv/target_probe.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/scratch_dir.h"

namespace karvelo::recv {
namespace {

namespace fs = std::filesystem;

class TargetProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  static Result<void> probe_target(const std::string& dir) {
    auto target = Target::open(dir);
    if (!target) return std::move(target).error();
    return recv::probe_target(*target);
  }
  testing::ScratchDir tmp_;
};

TEST_F(TargetProbeTest, WritableFolderPassesAndStaysEmpty) {
  std::string dir = tmp_ / "dst";
  fs::create_directory(dir);
  Result<void> r = probe_target(dir);
  EXPECT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(TargetProbeTest, MissingFolderCannotBeOpened) {
  std::string dir = tmp_ / "missing";
  Result<void> r = probe_target(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "could not canonicalize `" + dir +
                                   "`: No such file or directory (os error "
                                   "2)");
}

TEST_F(TargetProbeTest, FolderWithoutPermissionFailsWithWhatIsMissing) {
  if (::geteuid() == 0) GTEST_SKIP() << "modes do not stop root";
  struct Case {
    const char* name;
    mode_t mode;
    std::string want;  // before the path
  } cases[] = {
      {"readable and searchable, not writable", 0500, "cannot write into `"},
      {"readable and writable, not searchable", 0600, "cannot search `"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tmp_ / c.name;
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    Result<void> r = probe_target(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              c.want + dir + "`: Permission denied (os error 13)");
    ::chmod(dir.c_str(), 0700);
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

TEST_F(TargetProbeTest, ReadOnlyFileSystemFailsToWrite) {
  std::string dir = tmp_ / "ro";
  fs::create_directory(dir);
  if (::mount("karvelo-test", dir.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  Result<void> r = probe_target(dir);
  ::umount2(dir.c_str(), MNT_DETACH);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "cannot write into `" + dir +
                                   "`: Read-only file system (os error "
                                   "30)");
}

}  // namespace
}  // namespace karvelo::recv
