#include "recv/dir_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/tar_test_util.h"
#include "base/file_handle.h"
#include "recv/extract_testing.h"

namespace karvelo::recv {
namespace {

namespace fs = std::filesystem;
using archive::read_testing::ScratchDir;
using testing::messages;

// The chains of the errors `apply` hands over, in order, and the kinds of
// their causes.
struct Skipped {
  std::vector<std::string> levels;
  std::vector<std::vector<std::string>> chains;
  std::vector<ErrorKind> kinds;
  DirModes::SkippedFn callback() {
    return [this](std::string_view below, Error e) {
      levels.emplace_back(below);
      chains.push_back(messages(e));
      kinds.push_back(e.cause() != nullptr ? e.cause()->kind() : e.kind());
    };
  }
};

// A name of `length` bytes that starts with `stem`.
std::string long_name(const std::string& stem, std::size_t length) {
  return stem + std::string(length - stem.size(), 'x');
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  ASSERT_TRUE(modes.apply(*target, {}).ok());
  EXPECT_EQ(perms("a"), 0751u);
  EXPECT_EQ(perms("a/b"), 0705u);
  EXPECT_EQ(perms("c"), 0711u);
}

// A folder that is gone, replaced by another or by a link by the end is
// left alone, and so is whatever is there now; each is reported once, by
// its path, the kernel's resolution and the walk alike.
TEST_F(DirModesTest, FolderGoneOrReplacedIsLeftAloneAndReported) {
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "kernel");
    const std::string run = walk ? "walk/" : "kernel/";
    DirModes modes;
    for (const char* name : {"gone", "replaced", "kept"}) {
      hold(modes, run + name, 0500);
    }
    hold(modes, run + "linked", 0510);
    hold(modes, run + "filed", 01555);
    const std::string elsewhere = dir_ / (run + "elsewhere");
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    fs::remove(in(run + "gone"));
    fs::rename(in(run + "replaced"), in(run + "replaced.old"));
    fs::create_directory(in(run + "replaced"));
    ::chmod(in(run + "replaced").c_str(), 0700);
    fs::rename(in(run + "linked"), in(run + "linked.old"));
    fs::create_directory_symlink(elsewhere, in(run + "linked"));
    fs::remove(in(run + "filed"));
    archive::read_testing::write_file(in(run + "filed"), "");
    auto target = Target::open(this->target());
    ASSERT_TRUE(target.ok());
    force_user_space_resolution(walk);
    Skipped skipped;
    auto applied = modes.apply(*target, skipped.callback());
    force_user_space_resolution(false);
    ASSERT_TRUE(applied.ok()) << applied.error().chain();
    EXPECT_EQ(perms(run + "replaced"), 0700u);
    EXPECT_NE(perms(run + "replaced.old"), 0500u);
    EXPECT_NE(perms(run + "linked.old"), 0510u);
    EXPECT_EQ(perms("../" + run + "elsewhere"), 0700u);
    EXPECT_EQ(perms(run + "kept"), 0500u);
    const auto moved = [&](const std::string& rel, const std::string& mode) {
      return std::vector<std::string>{
          "failed to unpack `" + in(run + rel) + "`",
          "the folder was moved or replaced before its permissions could be "
          "set to " +
              mode};
    };
    const std::vector<std::vector<std::string>> expected = {
        moved("gone", "500"), moved("replaced", "500"), moved("linked", "510"),
        moved("filed", "1555")};
    EXPECT_EQ(skipped.chains, expected);
    EXPECT_EQ(skipped.levels,
              (std::vector<std::string>{run + "gone", run + "replaced",
                                        run + "linked", run + "filed"}));
    EXPECT_EQ(skipped.kinds,
              std::vector<ErrorKind>(expected.size(), ErrorKind::kNotFound));
  }
}

// Names held in memory, all in the temporary file, or some of each give
// the same folders the same permissions and the same reports; paths share
// their upper levels, and long names fill several blocks.
TEST_F(DirModesTest, NamesInTheTemporaryFileApplyAsInMemory) {
  struct Case {
    const char* name;
    std::size_t names_in_memory;
  };
  const Case cases[] = {
      {"in memory", DirModes::kNamesInMemory},
      {"all in the file", 0},
      {"first block in memory", 64 * 1024},
  };
  for (std::size_t run = 0; run < std::size(cases); ++run) {
    const Case& c = cases[run];
    SCOPED_TRACE(c.name);
    DirModes modes(c.names_in_memory);
    std::vector<std::string> held;
    for (int top = 0; top < 3; ++top) {
      const std::string parent =
          long_name(std::to_string(run) + "p" + std::to_string(top), 250);
      for (int i = 0; i < 250; ++i) {
        held.push_back(parent + "/" + long_name("d" + std::to_string(i), 240));
        hold(modes, held.back(), 0500 + (i % 8));
      }
      held.push_back(parent);
      hold(modes, parent, 0550);
    }
    ASSERT_EQ(modes.held(), held.size());
    // One folder of the middle, and the last one's parent, go away.
    fs::remove(in(held[400]));
    const std::string last = held[held.size() - 2];
    fs::rename(in(last), in(last + ".old"));
    auto target = Target::open(this->target());
    ASSERT_TRUE(target.ok());
    Skipped skipped;
    auto applied = modes.apply(*target, skipped.callback());
    ASSERT_TRUE(applied.ok()) << applied.error().chain();
    for (std::size_t k = 0; k < held.size(); ++k) {
      if (k == 400 || k == held.size() - 2) continue;
      const mode_t expected =
          held[k].find('/') == std::string::npos ? 0550 : 0500 + (k % 251) % 8;
      ASSERT_EQ(perms(held[k]), expected) << k;
    }
    ASSERT_EQ(skipped.chains.size(), 2u);
    EXPECT_EQ(skipped.chains[0][0], "failed to unpack `" + in(held[400]) + "`");
    EXPECT_EQ(skipped.chains[1][0], "failed to unpack `" + in(last) + "`");
  }
}

// A temporary file that cannot be made, or takes no more bytes, fails the
// record that needed it, in words that say so and with the system's kind.
TEST_F(DirModesTest, TemporaryFileFailuresAreErrors) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::function<void()> tear_down;
    std::string message;
    std::string system;
  };
  const std::string missing = dir_ / "no such folder";
  std::optional<ScopedEnv> tmpdir;
  struct rlimit old_limit {};
  void (*old_handler)(int) = SIG_DFL;
  const Case cases[] = {
      {"no folder for it", [&] { tmpdir.emplace("TMPDIR", missing.c_str()); },
       [&] { tmpdir.reset(); },
       "could not make a temporary file in `" + missing +
           "` for the names of folders waiting for their permissions",
       "No such file or directory (os error 2)"},
      {"file size limit",
       [&] {
         // The write fails with EFBIG rather than ending the process.
         old_handler = std::signal(SIGXFSZ, SIG_IGN);
         ::getrlimit(RLIMIT_FSIZE, &old_limit);
         struct rlimit small = old_limit;
         small.rlim_cur = 64 * 1024;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &old_limit);
         std::signal(SIGXFSZ, old_handler);
       },
       "could not write the names of folders waiting for their permissions "
       "to a temporary file",
       "File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirModes modes(0);
    struct stat st {};
    st.st_dev = 1;
    std::optional<Error> failure;
    c.set_up();
    for (int i = 0; i < 2000 && !failure; ++i) {
      st.st_ino = static_cast<ino_t>(i + 1);
      auto held =
          modes.hold(long_name("d" + std::to_string(i), 200), st, 0500, 0500);
      if (!held) failure = std::move(held).error();
    }
    c.tear_down();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(messages(*failure),
              (std::vector<std::string>{c.message, c.system}));
    EXPECT_EQ(failure->kind(), failure->cause()->kind());
  }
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
