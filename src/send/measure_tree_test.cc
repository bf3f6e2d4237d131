/*
 * Checks the measured total against an archive really written from the same folder, then checks
 * that the walk ends on a link loop and on cancellation. Both tests build their folders in a
 * scratch directory. The first runs the real walk into a recording sink, so a change to only one
 * of the two walks shows up as a mismatch.
 */
#include "send/measure_tree.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_writer.h"
#include "archive/writer_testing.h"
#include "send/append_tree.h"
#include "testing/scratch_dir.h"

namespace karvelo::send {
namespace {

namespace fs = std::filesystem;
using archive::testing::RecordingSink;
using archive::testing::run_task;
using ::karvelo::testing::ScratchDir;

void write_sized(const std::string& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'k');
}

TEST(MeasureTreeTest, TotalMatchesTheArchiveTheWalkWrites) {
  ScratchDir tmp;
  std::string src = tmp / "src";
  fs::create_directories(src + "/docs/deep");
  fs::create_directories(tmp / "outside");
  write_sized(src + "/empty", 0);
  write_sized(src + "/one-block", 512);
  write_sized(src + "/odd", 513);
  // Takes 196 data blocks, 100352 bytes, the last one partly padding.
  write_sized(src + "/docs/deep/big", 100000);
  write_sized(src + "/docs/" + std::string(150, 'n'), 10);
  write_sized(tmp / "outside/linked", 700);
  // Points outside the folder, so its file is counted only if links are followed.
  fs::create_symlink(tmp / "outside", src + "/dir-link");
  fs::create_symlink(src + "/odd", src + "/file-link");
  ::mkfifo((src + "/pipe").c_str(), 0600);

  RecordingSink sink;
  archive::ArchiveWriter writer(sink);
  std::uint64_t entries = 0;
  std::function<void()> on_entry = [&entries] { ++entries; };
  auto appended = run_task(append_tree(writer, ".", src, on_entry));
  ASSERT_TRUE(appended);
  // Must come before the byte comparison, since the measured total includes the end marker.
  auto finished = run_task(writer.finish_archive());
  ASSERT_TRUE(finished);

  std::atomic<bool> cancelled = false;
  ProgressTotal total = measure_tree(src, cancelled);
  EXPECT_EQ(total.entries, entries);
  EXPECT_EQ(total.bytes, sink.bytes().size());
}

TEST(MeasureTreeTest, StopsAtLoopsAndWhenCancelled) {
  ScratchDir tmp;
  std::string src = tmp / "src";
  fs::create_directories(src + "/a");
  write_sized(src + "/a/file", 10);
  // Resolves to the root, which is already first among the ancestors when this link is popped at
  // depth 2.
  fs::create_symlink(src, src + "/a/up");

  std::atomic<bool> cancelled = false;
  ProgressTotal total = measure_tree(src, cancelled);
  // The root, "a", "a/file" and the link, which is not walked again.
  EXPECT_EQ(total.entries, 4u);

  // Set before the call, so the loop ends before even the root is counted.
  cancelled = true;
  EXPECT_EQ(measure_tree(src, cancelled).entries, 0u);
}

}  // namespace
}  // namespace karvelo::send
