/*
 * Builds small trees on the real file system, walks them with append_tree into a sink that records
 * each write, and checks the parsed archive for names, order, metadata, data and errors. The
 * shared path is produce: it runs the walk, then the writer's release, then the parser, so a
 * failed walk can still be checked for the entries before the failure and for the end marker.
 * Where timing matters, the sink's hooks act at a chosen write, which places a file change or a
 * failure between two known steps of the walk. One test lets the system's tar read the archive,
 * and another calls read_chunk directly on a pipe.
 */
#include "send/append_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/writer_testing.h"
#include "testing/scratch_dir.h"

namespace karvelo::send {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using archive::ArchiveWriter;
using archive::testing::parse_archive;
using archive::testing::ParsedArchive;
using archive::testing::ParsedEntry;
using archive::testing::RecordingSink;
using archive::testing::run_task;

using TempDir = ::karvelo::testing::ScratchDir;
using ::karvelo::testing::read_file;
using ::karvelo::testing::write_file;

// The bytes go up by 7 from 3, modulo 256: 3, 10, 17 and so on. As 7 is odd, 256 bytes in a row
// hold each value once, so data that slipped by a few bytes or was replaced by zeros differs
// almost everywhere.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// The names of `dir` in the order the file system lists them.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// The walk's own result beside the entries parsed from what it wrote. Both are filled after a
// failure too, so a test can check the error and how far the archive got.
struct Produced {
  Result<void> result;
  ParsedArchive archive;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : archive.entries) out.push_back(e.name);
    return out;
  }
  // Gives the first entry of that name, or null when there is none. The pointer leads into
  // `archive`, so it must not outlive this object.
  const ParsedEntry* find(std::string_view name) const {
    for (const auto& e : archive.entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

// Walks `folder` into `sink` as the sending flow does (name ".", then
// release) and parses what was written.
Produced produce(const std::string& folder, RecordingSink& sink) {
  ArchiveWriter writer(sink);
  Result<void> r = run_task(append_tree(writer, ".", folder));
  // Runs whether or not the walk failed: the release writes the end marker, while `r` keeps the
  // walk's error for the caller.
  run_task(writer.release());
  return {std::move(r), parse_archive(sink.bytes())};
}

Produced produce(const std::string& folder) {
  RecordingSink sink;
  return produce(folder, sink);
}

TEST(AppendTreeTest, EmptyFolderGivesRootEntryAndMarker) {
  TempDir root;
  RecordingSink sink;
  Produced p = produce(root.path(), sink);
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  // The folder's header is one write of 512 bytes with no data after it; the 1024 bytes are the
  // end marker, two zero blocks, written by the release.
  EXPECT_EQ(sink.sizes(), (std::vector<std::size_t>{512, 1024}));
  ASSERT_EQ(p.archive.entries.size(), 1u);
  EXPECT_EQ(p.archive.entries[0].name, "./");
  EXPECT_EQ(p.archive.entries[0].type, '5');
  EXPECT_EQ(p.archive.entries[0].size, 0u);
  EXPECT_TRUE(p.archive.ended_with_marker);
}

TEST(AppendTreeTest, ItemsComeInReverseListingOrderWithSubtreesFirst) {
  TempDir root;
  write_file(root / "a", "alpha");
  fs::create_directories(root / "b/d");
  // The file sizes reach different edges: 513 is one byte over a tar block and needs 511 bytes of
  // padding, the empty file has a header alone, and 9000 takes two copy buffers, 8192 and then 808
  // bytes.
  write_file(root / "b/c", pattern_bytes(513));
  write_file(root / "b/d/e", "");
  write_file(root / "f", pattern_bytes(9000));
  ::chmod((root / "a").c_str(), 0640);

  // Expected order from the real listing order of each directory.
  std::vector<std::string> expected{"./"};
  // Mirrors the walk's stack, where the item listed last is taken first and a directory's items go
  // on top of its remaining siblings. A listing of a, b, f thus gives f, b, everything below b,
  // then a. The lambda gets itself as an argument because it cannot name itself. The tree must
  // stay unchanged from here to the walk, or the two listings could differ.
  auto add = [&](auto& self, const std::string& rel) -> void {
    auto names = listing_order(rel.empty() ? root.path() : root / rel);
    std::reverse(names.begin(), names.end());
    for (const auto& n : names) {
      std::string child = rel.empty() ? n : rel + "/" + n;
      expected.push_back(child);
      if (fs::is_directory(root / child)) self(self, child);
    }
  };
  add(add, "");

  Produced p = produce(root.path());
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  EXPECT_EQ(p.names(), expected);
  EXPECT_TRUE(p.archive.ended_with_marker);

  struct Check {
    const char* name;
    char type;
    std::string data;
  };
  const Check checks[] = {
      {"a", '0', "alpha"}, {"b", '5', ""},     {"b/c", '0', pattern_bytes(513)},
      {"b/d", '5', ""},    {"b/d/e", '0', ""}, {"f", '0', pattern_bytes(9000)},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    const ParsedEntry* e = p.find(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->size, c.data.size());
    EXPECT_EQ(e->data, c.data);
    struct stat st;
    ASSERT_EQ(::stat((root / c.name).c_str(), &st), 0);
    // The whole st_mode is compared, file type bits included, so "a" is expected as 0100640 and
    // not just 0640.
    EXPECT_EQ(e->mode, st.st_mode);
    EXPECT_EQ(e->uid, st.st_uid);
    EXPECT_EQ(e->gid, st.st_gid);
    EXPECT_EQ(e->mtime, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  }
}

TEST(AppendTreeTest, TrailingSlashOnTheFolderGivesTheSameNames) {
  TempDir root;
  fs::create_directories(root / "sub");
  write_file(root / "sub/x", "x");
  write_file(root / "y", "y");
  Produced plain = produce(root.path());
  Produced slash = produce(root.path() + "/");
  ASSERT_TRUE(plain.result.ok());
  ASSERT_TRUE(slash.result.ok());
  EXPECT_EQ(slash.names(), plain.names());
  // These are "./", "sub", "sub/x" and "y". Entry names grow from the relative path, which starts
  // empty, so the way the folder was typed shows only in the source paths.
  EXPECT_EQ(slash.names().size(), 4u);
}

TEST(AppendTreeTest, LinksAreFollowedUnderTheLinksOwnNames) {
  TempDir root;
  TempDir outside;
  write_file(root / "target", "content");
  ASSERT_EQ(::symlink("target", (root / "to-file").c_str()), 0);
  write_file(outside / "x", "outside data");
  // The link's target lies outside the walked folder, so "to-dir/x" can only be found if the walk
  // went through the link and still built the name from the link's own path.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "to-dir").c_str()), 0);

  Produced p = produce(root.path());
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  const ParsedEntry* file = p.find("to-file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->type, '0');
  EXPECT_EQ(file->data, "content");
  const ParsedEntry* dir = p.find("to-dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->type, '5');
  const ParsedEntry* inside = p.find("to-dir/x");
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->data, "outside data");
}

TEST(AppendTreeTest, OpenErrorsNameTheSourcePathShownSafely) {
  struct Case {
    const char* name;
    std::string link_name;
    std::string shown;
  };
  // In the second name the escape byte must appear as the four visible characters \x1b, and the
  // lone byte 9b, which is not valid UTF-8, as the replacement character (ef bf bd). The printable
  // "[2J" between them stays as it is.
  const Case cases[] = {
      {"dangling link", "dangling", "dangling"},
      {"control bytes", "bad\x1b[2J\x9b", "bad\\x1b[2J\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ASSERT_EQ(::symlink("nowhere", (root / c.link_name).c_str()), 0);
    Produced p = produce(root.path());
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().message(),
              "could not open `" + root.path() + "/" + c.shown + "`");
    ASSERT_NE(p.result.error().cause(), nullptr);
    EXPECT_EQ(p.result.error().cause()->message(),
              "No such file or directory (os error 2)");
    // The entries before the failure, then the marker.
    EXPECT_EQ(p.names(), std::vector<std::string>{"./"});
    EXPECT_TRUE(p.archive.ended_with_marker);
  }
}

// Listing needs permission on the folder alone, so the "./" entry is already written when opening
// the file with mode 0 fails.
TEST(AppendTreeTest, UnreadableFileEndsProductionAfterEarlierEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir root;
  write_file(root / "secret", "s");
  ::chmod((root / "secret").c_str(), 0);
  Produced p = produce(root.path());
  ASSERT_FALSE(p.result.ok());
  EXPECT_EQ(p.result.error().message(),
            "could not open `" + root.path() + "/secret`");
  ASSERT_NE(p.result.error().cause(), nullptr);
  EXPECT_EQ(p.result.error().cause()->message(),
            "Permission denied (os error 13)");
  EXPECT_EQ(p.names(), std::vector<std::string>{"./"});
  EXPECT_TRUE(p.archive.ended_with_marker);
}

TEST(AppendTreeTest, FolderThatCannotBeListedFailsBeforeAnyEntry) {
  TempDir root;
  write_file(root / "file", "f");
  struct Case {
    const char* name;
    std::string folder;
    std::string cause;
  };
  // The walk takes its starting path for a directory without looking, so a regular file also
  // reaches opendir and fails there with "Not a directory" instead of being archived as a single
  // file.
  const Case cases[] = {
      {"missing", root / "missing", "No such file or directory (os error 2)"},
      {"a file", root / "file", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    Produced p = produce(c.folder, sink);
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().message(),
              "could not read directory `" + c.folder + "`");
    ASSERT_NE(p.result.error().cause(), nullptr);
    EXPECT_EQ(p.result.error().cause()->message(), c.cause);
    // Just the release's end marker: the folder's header is written after its listing succeeds, so
    // no 512-byte write comes first.
    EXPECT_EQ(sink.sizes(), std::vector<std::size_t>{1024});
  }
}

TEST(AppendTreeTest, FileThatChangesWhileReadKeepsItsHeaderSize) {
  struct Case {
    const char* name;
    std::size_t size;
    // Applied to the file when its first data buffer is written.
    void (*change)(const std::string& path);
    // Bytes of the original content the data keep in any case; data read
    // ahead of the change may keep more.
    std::size_t kept;
  };
  // The first three files fit in the 256 KiB read when a file is opened, so they are already held
  // whole when the change comes. The two of 800000 bytes need further jobs, which run while the
  // writes go on.
  const Case cases[] = {
      {"shrinks", 20000,
       [](const std::string& path) {
         ASSERT_EQ(::truncate(path.c_str(), 10000), 0);
       },
       10000},
      {"grows", 10000,
       [](const std::string& path) {
         std::ofstream(path, std::ios::app) << std::string(5000, 'g');
       },
       10000},
      {"is deleted", 20000,
       [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       20000},
      // Long enough to be read in several jobs, the next started before
      // the bytes of the last are all sent.
      {"shrinks while read ahead", 800000,
       [](const std::string& path) {
         // The cut lies beyond the first 262144 bytes, in the range of the second job, which was
         // started before the first data were handed out. Depending on which comes first, that job
         // stops at byte 300000 or goes on to about 524288; zeros fill the rest.
         ASSERT_EQ(::truncate(path.c_str(), 300000), 0);
       },
       300000},
      {"grows while read ahead", 800000,
       [](const std::string& path) {
         std::ofstream(path, std::ios::app) << std::string(5000, 'g');
       },
       800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::string path = root / "f";
    write_file(path, pattern_bytes(c.size));
    RecordingSink sink;
    bool changed = false;
    sink.before_write = [&](std::size_t, std::span<const std::uint8_t> data) {
      // A full copy buffer can only be data of "f": headers are 512 bytes and "g" holds five.
      // `changed` is set first and limits the change to one time, since later buffers of "f" match
      // as well.
      if (!changed && data.size() == archive::kCopyBufferSize) {
        changed = true;
        c.change(path);
      }
    };
    // A second file after it shows that the archive stays in step.
    write_file(root / "g", "after");
    Produced p = produce(root.path(), sink);
    ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
    EXPECT_TRUE(changed);
    const ParsedEntry* e = p.find("f");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, c.size);
    // The original content up to some point, then zeros up to the size
    // the header announced.
    const std::string original = pattern_bytes(c.size);
    ASSERT_EQ(e->data.size(), c.size);
    // Length of the common prefix. A pattern byte that happens to be zero may carry it slightly
    // past the real cut, which does no harm: what follows must still be all zeros.
    std::size_t same = 0;
    while (same < c.size && e->data[same] == original[same]) ++same;
    // A lower bound, because how much was read before the change depends on the timing of the
    // jobs. With 20000 bytes cut to 10000, a prefix of 10000 or of 20000 passes.
    EXPECT_GE(same, c.kept);
    EXPECT_EQ(e->data.substr(same), std::string(c.size - same, '\0'));
    ASSERT_NE(p.find("g"), nullptr);
    EXPECT_EQ(p.find("g")->data, "after");
    EXPECT_TRUE(p.archive.ended_with_marker);
  }
}

TEST(AppendTreeTest, FileDeletedAfterTheListingEndsAWellFormedArchive) {
  TempDir root;
  write_file(root / "gone", "never read");
  RecordingSink sink;
  // The folder's own header is written after its listing and before any of
  // its files is opened.
  sink.before_write = [&](std::size_t index, std::span<const std::uint8_t>) {
    if (index == 0) {
      ASSERT_EQ(::unlink((root / "gone").c_str()), 0);
    }
  };
  Produced p = produce(root.path(), sink);
  ASSERT_FALSE(p.result.ok());
  EXPECT_EQ(p.result.error().message(),
            "could not open `" + root / "gone" + "`");
  ASSERT_NE(p.result.error().cause(), nullptr);
  EXPECT_EQ(p.result.error().cause()->message(),
            "No such file or directory (os error 2)");
  // No entry for "gone", not even a header: a file's header is built from the metadata of the
  // opened file, so a failed open leaves nothing half written.
  EXPECT_EQ(p.names(), std::vector<std::string>{"./"});
  EXPECT_TRUE(p.archive.ended_with_marker);
}

TEST(AppendTreeTest, SpecialFilesBecomeEntriesWithoutDataAndAreNeverOpened) {
  TempDir root;
  // A pipe without a writer: opening it for reading would wait forever.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  // The listing reports this one as a link, so the walk has to look at the target to learn that it
  // is a device; the pipe and the socket show their type without that step.
  ASSERT_EQ(::symlink("/dev/null", (root / "null").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = root / "sock";
  // Strictly less, so that a zero byte of the cleared `addr` remains behind the copied path and
  // ends it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Produced p = produce(root.path());
  ::close(sock);
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  struct Check {
    const char* name;
    char type;
  };
  // '6' and '3' are the tar types of a named pipe and a character device. Tar has no type for
  // sockets, and the entry carries a blank instead.
  const Check checks[] = {{"pipe", '6'}, {"null", '3'}, {"sock", ' '}};
  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    const ParsedEntry* e = p.find(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->size, 0u);
    EXPECT_EQ(e->data, "");
  }
  EXPECT_TRUE(p.archive.ended_with_marker);
}

TEST(AppendTreeTest, LinkToAnAncestorFailsNamingTheLink) {
  struct Case {
    const char* name;
    std::string folder_inside;  // folder that holds the link
    std::string target;
  };
  // Each target is relative to the folder that holds the link. In the last case the walk has the
  // folder, "sub" and "deeper" as ancestors when it reaches "loop" at depth 3, and "../.." leads
  // back to the first of them.
  const Case cases[] = {
      {"link to the folder itself", "", "."},
      {"link to the parent", "sub", ".."},
      {"link to the walked folder from deeper down", "sub/deeper", "../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::string holder =
        c.folder_inside.empty() ? root.path() : root / c.folder_inside;
    fs::create_directories(holder);
    ASSERT_EQ(::symlink(c.target.c_str(), (holder + "/loop").c_str()), 0);
    Produced p = produce(root.path());
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().message(),
              "symbolic link loop at `" + holder + "/loop`");
    EXPECT_TRUE(p.archive.ended_with_marker);
  }
}

TEST(AppendTreeTest, SiblingReachedTwiceThroughALinkIsNoLoop) {
  TempDir root;
  fs::create_directories(root / "a");
  write_file(root / "a/x", "x");
  ASSERT_EQ(::symlink("a", (root / "b").c_str()), 0);
  // Both names lead to the same directory, but at depth 1. Before the second is listed, the
  // ancestors are cut back to one, the folder itself, so the first visit is forgotten and the
  // contents are archived twice.
  Produced p = produce(root.path());
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  ASSERT_NE(p.find("a/x"), nullptr);
  ASSERT_NE(p.find("b/x"), nullptr);
}

TEST(AppendTreeTest, FileOfEightGibibytesGetsBase256Size) {
  TempDir root;
  std::string path = root / "big";
  write_file(path, "");
  // Makes a sparse file, which takes up hardly any disk space. Its size of 2^33 bytes is one more
  // than eleven octal digits can express, the most a tar size field holds beside its terminator.
  ASSERT_EQ(::truncate(path.c_str(), std::int64_t{8} << 30), 0);
  RecordingSink sink;
  // "./" is write 0, the file's header write 1: stop at its first data.
  sink.fail_at = 2;
  ArchiveWriter writer(sink);
  // The file is far longer than one read-ahead job, so the next job has been started when the
  // first data write fails. The walk must wait for it before it returns the error.
  Result<void> r = run_task(append_tree(writer, ".", root.path()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "io::copy failed");
  ASSERT_GE(sink.writes.size(), 2u);
  const auto& header = sink.writes[1];
  ASSERT_EQ(header.size(), 512u);
  // The size field of a tar header is the 12 bytes from offset 124.
  std::string size_field(header.begin() + 124, header.begin() + 136);
  // The first byte, 80, marks a binary number, and the rest is big-endian: 02 followed by four
  // zero bytes is 2 * 2^32, or 8 GiB. The length is passed because the literal contains zero
  // bytes.
  EXPECT_EQ(size_field, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
  run_task(writer.release());
}

int run_shell(const std::string& command) {
  // The status from system is a wait status, not an exit code. A command ended by a signal gives
  // -1, which no exit code equals.
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AppendTreeTest, GnuTarListsAndExtractsOurArchive) {
  TempDir root;
  TempDir work;
  std::string long_dir(60, 'd');
  std::string long_file(80, 'f');
  fs::create_directories(root / (long_dir + "/sub"));
  // The first path is 60 + 5 + 80 = 145 characters, too long for the 100-byte name field of a tar
  // header. Of the sizes, 512 needs no padding, 513 needs nearly a full block of it, and 70000
  // takes nine copy buffers.
  const std::vector<std::pair<std::string, std::string>> files = {
      {long_dir + "/sub/" + long_file, pattern_bytes(1234)},
      {long_dir + "/empty", ""},
      {"block", pattern_bytes(512)},
      {"odd", pattern_bytes(513)},
      {"big", pattern_bytes(70000)},
  };
  for (const auto& [name, data] : files) write_file(root / name, data);

  RecordingSink sink;
  Produced p = produce(root.path(), sink);
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  auto bytes = sink.bytes();
  std::string archive = work / "out.tar";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // tar opens the file.
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  std::string listing = work / "listing";
  std::string errors = work / "errors";
  ASSERT_EQ(run_shell("tar -tvf " + archive + " >" + listing + " 2>" + errors),
            0);
  // Checked besides the exit code, because tar can print a warning about an archive and still exit
  // with 0.
  EXPECT_EQ(read_file(errors), "");
  // The long name is listed with its leading "./", unlike the short names in the tests above,
  // which are parsed as "a" or "b/c".
  EXPECT_NE(read_file(listing).find("./" + long_dir + "/sub/" + long_file),
            std::string::npos);

  fs::create_directories(work / "x");
  ASSERT_EQ(
      run_shell("tar -xf " + archive + " -C " + (work / "x") + " 2>" + errors),
      0);
  EXPECT_EQ(read_file(errors), "");
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(work / ("x/" + name)), data);
  }
}

// Should a file's read report that it would block, the read waits for data
// instead of failing. An empty non-blocking pipe stands in for such a file;
// it is written only once the flag has been seen cleared, so the read gets
// its bytes however the two threads are scheduled.
TEST(AppendTreeTest, ReadThatWouldBlockWaitsForData) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::thread writer([&] {
    // Bounds the wait: after ten seconds the bytes are written even if the flag was not seen
    // cleared, so the thread ends and the join below returns.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while ((::fcntl(fds[0], F_GETFL) & O_NONBLOCK) != 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(::write(fds[1], "abc", 3), 3);
  });
  std::array<std::uint8_t, 16> buffer{};
  // The first read finds the pipe empty and fails with EAGAIN, the flag is cleared, and the second
  // read blocks until the three bytes arrive. It returns 3 and does not wait to fill all 16.
  Result<std::size_t> n = read_chunk(fds[0], buffer);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would end the whole process.
  writer.join();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "abc");
  EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace karvelo::send
