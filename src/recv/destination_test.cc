#include "recv/destination.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/tar_test_util.h"
#include "recv/extract_testing.h"

namespace karvelo::recv {
namespace {

namespace fs = std::filesystem;
using archive::read_testing::ScratchDir;

TEST(DestinationTest, EntryPathsMapBelowTheTargetOrAreSkipped) {
  struct Case {
    const char* path;
    std::optional<std::string> below;  // nothing: skipped
    std::string parent_below;
  };
  const Case cases[] = {
      {"a/b/c", "a/b/c", "a/b"},    {"/etc/passwd", "etc/passwd", "etc"},
      {"./x//y/", "x/y", "x"},      {"top", "top", ""},
      {"a/../b", std::nullopt, ""}, {"/", std::nullopt, ""},
      {"./", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = destination_of("/t", c.path);
    ASSERT_EQ(d.has_value(), c.below.has_value());
    // A skipped path has no destination, so nothing is left to compare.
    if (!d) continue;
    EXPECT_EQ(d->below(), *c.below);
    EXPECT_EQ(d->parent_below(), c.parent_below);
    // The levels are joined with single slashes: "./x//y/" gives "/t/x/y", with "x/y" below the
    // target and "x" as the parent.
    EXPECT_EQ(d->path, "/t/" + *c.below);
  }
}

// Folders below a target with links of every kind, resolved by the kernel
// where it can and by the user-space walk.
class ResolveTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is set before the test body runs, so every resolution in the body goes the way the
  // parameter chose.
  ResolveTest() {
    force_user_space_resolution(GetParam());
    fs::create_directories(target() + "/real");
    fs::create_directories(outside());
    archive::read_testing::write_file(target() + "/file", "f");
    archive::read_testing::write_file(target() + "/real/f", "f");
    // The absolute link is built from the canonical path, because absolute links are matched
    // against the target's real path, which differs from the given one if the scratch folder is
    // itself reached through a link.
    const std::string real = fs::canonical(target()).string();
    link("in", "real");
    link("abs", real + "/real");
    // Climbs to the scratch folder and comes straight back in, so it resolves to "real" and must
    // be accepted, while "up" ends above the target and must fail.
    link("outback", "../target/real");
    link("up", "..");
    link("out", outside());
    // Starts inside, but its second ".." passes the target: "real/.." is the target and one more
    // step is the scratch folder.
    link("outdots", "real/../../outside");
    link("dangling", "nothing");
    link("loop1", "loop2");
    link("loop2", "loop1");
    link("tofile", "file");
    // Link text is relative to the folder holding the link, so this one leads to "real/f" and not
    // to an "f" in the target.
    link("real/lnf", "f");
  }
  // Without this reset, later tests in the same process would still be forced onto the user-space
  // walk.
  ~ResolveTest() override { force_user_space_resolution(false); }

  std::string target() const { return dir_ / "target"; }
  std::string outside() const { return dir_ / "outside"; }
  void link(const std::string& at, const std::string& to) {
    fs::create_symlink(to, target() + "/" + at);
  }

  ScratchDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, ResolveTest, ::testing::Bool(),
                         testing::resolution_name);

TEST_P(ResolveTest, ParentsOpenBeneathTheTargetOrFailByKind) {
  struct Case {
    const char* parent;  // the entry is `parent`/entry
    bool make;
    const char* below;  // the folder's real levels, when it opens
    bool via_link;
    int unusable;
    const char* failure;  // the start of the error, when it fails
  };
  const Case cases[] = {
      {"real", false, "real", false, 0, nullptr},
      {"in", false, "real", true, 0, nullptr},
      {"abs", false, "real", true, 0, nullptr},
      {"outback", false, "real", true, 0, nullptr},
      {"in/fresh/deeper", true, "real/fresh/deeper", true, 0, nullptr},
      {"new/a", true, "new/a", false, 0, nullptr},
      {"deep/1/2/3/4/5/6/7/8/9/10/11", true, "deep/1/2/3/4/5/6/7/8/9/10/11",
       false, 0, nullptr},
      // The parent itself is no folder: the entry's own step says so.
      {"file", false, nullptr, false, ENOTDIR, nullptr},
      {"tofile", false, nullptr, true, ENOTDIR, nullptr},
      {"up", false, nullptr, false, 0, "trying to unpack outside"},
      {"out", false, nullptr, false, 0, "trying to unpack outside"},
      {"outdots", true, nullptr, false, 0, "trying to unpack outside"},
      {"up/outside", true, nullptr, false, 0, "trying to unpack outside"},
      // A link's missing levels are never made.
      {"dangling", true, nullptr, false, 0, "could not canonicalize"},
      {"loop1", false, nullptr, false, 0, "could not canonicalize"},
      {"missing", false, nullptr, false, 0, "could not canonicalize"},
      {"file/x", true, nullptr, false, 0, "failed to create"},
  };
  auto target = Target::open(this->target());
  ASSERT_TRUE(target.ok()) << target.error().chain();
  MakeMissing make;
  WalkBudget budget;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    auto d = destination_of(this->target(), std::string(c.parent) + "/entry");
    ASSERT_TRUE(d.has_value());
    auto folder = open_parent(*target, *d, c.make ? &make : nullptr, budget);
    if (c.failure != nullptr) {
      ASSERT_FALSE(folder.ok());
      EXPECT_EQ(folder.error().message().rfind(c.failure, 0), 0u)
          << folder.error().chain();
      continue;
    }
    ASSERT_TRUE(folder.ok()) << folder.error().chain();
    EXPECT_EQ(folder->unusable, c.unusable);
    if (c.unusable != 0) continue;
    EXPECT_EQ(folder->below, c.below);
    EXPECT_EQ(folder->via_link, c.via_link);
    struct stat by_handle, by_path;
    ASSERT_EQ(::fstat(folder->fd, &by_handle), 0);
    ASSERT_EQ(::stat((this->target() + "/" + c.below).c_str(), &by_path), 0);
    EXPECT_EQ(by_handle.st_ino, by_path.st_ino);
  }
  EXPECT_FALSE(fs::exists(target->real() + "/nothing"));
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_P(ResolveTest, HardLinkSourcesResolveToTheFileItself) {
  struct Case {
    const char* link_name;
    const char* folder_below;  // where the file is found
    const char* name;
    const char* failure;
  };
  const Case cases[] = {
      {"real/f", "real", "f", nullptr},
      {"in/f", "real", "f", nullptr},
      {"real/lnf", "real", "f", nullptr},  // a link in its place followed
      {"real", "", "real", nullptr},
      {"real/..", "", "", nullptr},  // names a folder
      {"real/nothing", nullptr, nullptr, "could not canonicalize"},
      {"out/x", nullptr, nullptr, "trying to unpack outside"},
      {"../outside", nullptr, nullptr, "trying to unpack outside"},
  };
  auto target = Target::open(this->target());
  ASSERT_TRUE(target.ok()) << target.error().chain();
  WalkBudget budget;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_name);
    auto leaf = open_leaf(*target, c.link_name, c.link_name, budget);
    if (c.failure != nullptr) {
      ASSERT_FALSE(leaf.ok());
      EXPECT_EQ(leaf.error().message().rfind(c.failure, 0), 0u)
          << leaf.error().chain();
      continue;
    }
    ASSERT_TRUE(leaf.ok()) << leaf.error().chain();
    EXPECT_EQ(leaf->folder.below, c.folder_below);
    EXPECT_EQ(leaf->name, c.name);
  }
  auto absolute = open_leaf(*target, target->real() + "/in/f", "abs", budget);
  ASSERT_TRUE(absolute.ok()) << absolute.error().chain();
  EXPECT_EQ(absolute->folder.below, "real");
  auto elsewhere = open_leaf(*target, outside(), "elsewhere", budget);
  EXPECT_FALSE(elsewhere.ok());
}

// Held-back modes reach their folder by its real levels only: a link on the
// way, or in its place, ends the way.
TEST_P(ResolveTest, RealFoldersOpenWithoutAnyLink) {
  auto target = Target::open(this->target());
  ASSERT_TRUE(target.ok());
  EXPECT_TRUE(open_real_folder(*target, "real").is_open());
  // With no levels to walk, the target itself is opened.
  EXPECT_TRUE(open_real_folder(*target, "").is_open());
  // "in" leads to a folder inside the target and is still refused, since any link ends the way
  // here, wherever it points.
  EXPECT_FALSE(open_real_folder(*target, "in").is_open());
  EXPECT_FALSE(open_real_folder(*target, "out").is_open());
  EXPECT_FALSE(open_real_folder(*target, "file").is_open());
  EXPECT_FALSE(open_real_folder(*target, "missing").is_open());
}

// Entries in a row with one parent path share its folder, reached through
// a link too, until an entry's own name is one the walk looked up inside
// that folder: that entry may replace a link on the way, so the entry after
// it resolves its parent afresh.
TEST_P(ResolveTest, ParentReachedThroughALinkIsHeldWhileItsWayStands) {
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    std::vector<std::uint64_t> opened;  // the count after each entry
  };
  const Case cases[] = {
      {"real folders", {"real/a", "real/b", "real/c"}, {1, 1, 1}},
      {"through a link", {"in/a", "in/b", "in/c"}, {1, 1, 1}},
      // "in" was looked up in the target, not in "real".
      {"a name looked up in another folder",
       {"in/a", "in/in", "in/b"},
       {1, 1, 1}},
      // "self" leads to the target, where "self" was looked up.
      {"a link to its own folder",
       {"self/a", "self/self", "self/b"},
       {1, 1, 2}},
      // "real/x/.." looks up "x" in "real", the folder it ends in.
      {"a name passed inside the folder",
       {"back/a", "back/x", "back/b", "back/c"},
       {1, 1, 2, 2}},
      {"parents in turn", {"in/a", "real/b", "in/c"}, {1, 2, 3}},
  };
  fs::create_directories(target() + "/real/x");
  link("self", ".");
  link("back", "real/x/..");
  auto target = Target::open(this->target());
  ASSERT_TRUE(target.ok()) << target.error().chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParentCache parents;
    WalkBudget budget;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      SCOPED_TRACE(c.entries[i]);
      auto d = destination_of(this->target(), c.entries[i]);
      ASSERT_TRUE(d.has_value());
      auto folder = parents.prepare(*target, *d, nullptr, budget);
      ASSERT_TRUE(folder.ok()) << folder.error().chain();
      EXPECT_EQ(parents.opened(), c.opened[i]);
    }
  }
}

// A deep chain of real folders `a/a/.../a` with links in its deepest folder
// whose texts climb out and back in again: each ".." walks the chain again
// from the target, so every resolution through the top-level links "p" and
// "q" asks for about `kLinks * kUps * kDepth` lookups.
class WalkBombTest : public ResolveTest {
 protected:
  static constexpr int kDepth = 1000;
  static constexpr int kLinks = 6;
  static constexpr int kUps = 19;

  WalkBombTest() {
    std::string deep = "a";
    for (int i = 1; i < kDepth; ++i) deep += "/a";
    fs::create_directories(target() + "/" + deep);
    for (int i = 1; i <= kLinks; ++i) {
      std::string text;
      for (int k = 0; k < kUps; ++k) text += "../a/";
      text += i < kLinks ? "l" + std::to_string(i + 1) : ".";
      link(deep + "/l" + std::to_string(i), text);
    }
    link("p", deep + "/l1");
    link("q", deep + "/l1");
  }
};

INSTANTIATE_TEST_SUITE_P(Resolution, WalkBombTest, ::testing::Bool(),
                         testing::resolution_name);

// Entries whose parents take turns between two link-reached folders resolve
// each parent again; the links' lookups over all of them stay within one
// budget, which, spent, refuses the entry with its parent named.
TEST_P(WalkBombTest, LinksOfEntriesInTurnSpendOneBudget) {
  auto target = Target::open(this->target());
  ASSERT_TRUE(target.ok()) << target.error().chain();
  ParentCache parents;
  WalkBudget budget;
  std::optional<Error> refused;
  int resolved = 0;
  for (int n = 0; n < 1000 && !refused; ++n) {
    const std::string top = n % 2 == 0 ? "p" : "q";
    auto d = destination_of(this->target(), top + "/f" + std::to_string(n));
    ASSERT_TRUE(d.has_value());
    budget.add_entry();
    auto folder = parents.prepare(*target, *d, nullptr, budget);
    if (!folder) {
      refused = std::move(folder).error();
      EXPECT_EQ(top, "q");
      break;
    }
    ++resolved;
    EXPECT_EQ((*folder)->below.size(), 2u * kDepth - 1);
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), ErrorKind::kInvalidData);
  EXPECT_EQ(testing::messages(*refused),
            (std::vector<std::string>{
                "could not canonicalize `" + this->target() + "/q`",
                "the archive's links ask for more than " +
                    std::to_string(budget.limit()) + " lookups"}));
  // Each resolution is paid in full: one fits, the next does not.
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(budget.spent(), budget.limit());
  EXPECT_EQ(parents.opened(), 1u);
  // Spent, the budget refuses any link at all, but not real folders.
  auto through_link = destination_of(this->target(), "in/x");
  EXPECT_FALSE(parents.prepare(*target, *through_link, nullptr, budget).ok());
  auto real = destination_of(this->target(), "real/x");
  EXPECT_TRUE(parents.prepare(*target, *real, nullptr, budget).ok());
}

// Entries that all share one link-reached parent cost its links once.
TEST_P(WalkBombTest, EntriesBelowOneLinkResolveItOnce) {
  auto target = Target::open(this->target());
  ASSERT_TRUE(target.ok()) << target.error().chain();
  ParentCache parents;
  WalkBudget budget;
  std::uint64_t first = 0;
  for (int n = 0; n < 1000; ++n) {
    auto d = destination_of(this->target(), "p/f" + std::to_string(n));
    ASSERT_TRUE(d.has_value());
    budget.add_entry();
    auto folder = parents.prepare(*target, *d, nullptr, budget);
    ASSERT_TRUE(folder.ok()) << folder.error().chain();
    if (n == 0) first = budget.spent();
  }
  EXPECT_EQ(parents.opened(), 1u);
  EXPECT_GT(first, std::uint64_t{kLinks} * kUps * (kDepth - 1));
  EXPECT_EQ(budget.spent(), first);
}

}  // namespace
}  // namespace karvelo::recv
