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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/writer_testing.h"
#include "send/read_ahead.h"
#include "testing/scratch_dir.h"

namespace karvelo::send {
namespace {
// Set by the tests that change a file at an exact point of its reading.
std::function<void(std::string_view, int, std::uint64_t)> the_read_hook;
// Set by the tests that walk with a given number of readers; 0 leaves it
// to the cores.
std::atomic<std::size_t> forced_readers{0};
}  // namespace

void file_read_test_hook(std::string_view source, int fd,
                         std::uint64_t offset) {
  if (the_read_hook) the_read_hook(source, fd, offset);
}

std::size_t readers_test_override() { return forced_readers.load(); }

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

// The entry names a walk of `root` gives, from the real listing order of
// each directory: the folder, then each directory's items in reverse
// listing order, each subdirectory's tree before the next item.
std::vector<std::string> walk_order(const TempDir& root) {
  std::vector<std::string> expected{"./"};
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
  return expected;
}

// Walks with `count` readers while it lives, whatever the machine's cores,
// so that the paths of several readers run on two cores as well.
class ForceReaders {
 public:
  explicit ForceReaders(std::size_t count) { forced_readers.store(count); }
  ~ForceReaders() { forced_readers.store(0); }
  ForceReaders(const ForceReaders&) = delete;
  ForceReaders& operator=(const ForceReaders&) = delete;
};

// Runs `hook` before each read-ahead of a file's data while it lives.
class ReadHook {
 public:
  explicit ReadHook(decltype(the_read_hook) hook) {
    the_read_hook = std::move(hook);
  }
  ~ReadHook() { the_read_hook = nullptr; }
  ReadHook(const ReadHook&) = delete;
  ReadHook& operator=(const ReadHook&) = delete;
};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

struct Produced {
  Result<void> result;
  ParsedArchive archive;
  std::size_t entries = 0;  // calls of on_entry
  std::vector<PassedOver> passed_over;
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
Produced produce(const std::string& folder, RecordingSink& sink,
                 const std::string& name = ".") {
  ArchiveWriter writer(sink);
  Produced p;
  std::function<void()> on_entry = [&p] { ++p.entries; };
  PassedOverFn on_passed_over = [&p](PassedOver o) {
    p.passed_over.push_back(std::move(o));
  };
  p.result = run_task(append_tree(writer, name, folder, std::move(on_entry),
                                  std::move(on_passed_over)));
  run_task(writer.release());
  p.archive = parse_archive(sink.bytes());
  return p;
}

Produced produce(const std::string& folder) {
  RecordingSink sink;
  return produce(folder, sink);
}

// Checks that `p` passed over exactly one entry, as given; `cause` is the
// whole chain of its cause.
void expect_one_passed_over(const Produced& p, PassedOverKind kind,
                            const std::string& source, const std::string& entry,
                            const std::string& cause) {
  ASSERT_EQ(p.passed_over.size(), 1u);
  const PassedOver& o = p.passed_over[0];
  EXPECT_EQ(o.kind, kind);
  EXPECT_EQ(o.source, source);
  EXPECT_EQ(o.entry, entry);
  EXPECT_EQ(o.cause.chain(), cause);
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
  write_file(root / "b/c", pattern_bytes(513));
  write_file(root / "b/d/e", "");
  write_file(root / "f", pattern_bytes(9000));
  ::chmod((root / "a").c_str(), 0640);

  const std::vector<std::string> expected = walk_order(root);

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
  const Case cases[] = {
      {"dangling link", "dangling", "dangling"},
      {"control bytes", "bad\x1b[2J\x9b", "bad\\x1b[2J\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ASSERT_EQ(::symlink("nowhere", (root / c.link_name).c_str()), 0);
    Produced p = produce(root.path());
    ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
    // The source and the entry as they are; only the message shows safely.
    expect_one_passed_over(p, PassedOverKind::kLeftOut, root / c.link_name,
                           "./" + c.link_name,
                           "could not open `" + root.path() + "/" + c.shown +
                               "`: No such file or directory (os error 2)");
    EXPECT_EQ(p.names(), std::vector<std::string>{"./"});
    EXPECT_EQ(p.entries, 1u);
    EXPECT_TRUE(p.archive.ended_with_marker);
  }
}

// A tree of files and folders with one entry, "m/bad", that cannot be read;
// everything else must arrive whole.
struct LeftOutCase {
  const char* name;
  void (*make_bad)(const std::string& path);
  std::string cause;  // after "`PATH`: "
  std::string prefix = "could not open ";
};

void expect_rest_of_tree_arrives(const LeftOutCase& c) {
  TempDir root;
  write_file(root / "a", "alpha");
  fs::create_directories(root / "m");
  write_file(root / "m/x", pattern_bytes(3000));
  fs::create_directories(root / "z");
  write_file(root / "z/y", "why");
  c.make_bad(root / "m/bad");
  Produced p = produce(root.path());
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  expect_one_passed_over(p, PassedOverKind::kLeftOut, root / "m/bad", "./m/bad",
                         c.prefix + "`" + root / "m/bad" + "`" +
                             (c.cause.empty() ? "" : ": " + c.cause));
  std::vector<std::string> names = p.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"./", "a", "m", "m/x", "z", "z/y"}));
  EXPECT_EQ(p.entries, 6u);
  EXPECT_EQ(p.find("a")->data, "alpha");
  EXPECT_EQ(p.find("m/x")->data, pattern_bytes(3000));
  EXPECT_EQ(p.find("z/y")->data, "why");
  EXPECT_TRUE(p.archive.ended_with_marker);
}

TEST(AppendTreeTest, LinksThatLeadNowhereAreLeftOutAndTheRestArrives) {
  const LeftOutCase cases[] = {
      {"dangling link",
       [](const std::string& path) {
         ASSERT_EQ(::symlink("nowhere", path.c_str()), 0);
       },
       "No such file or directory (os error 2)"},
      {"link to itself",
       [](const std::string& path) {
         ASSERT_EQ(::symlink("bad", path.c_str()), 0);
       },
       "Too many levels of symbolic links (os error 40)"},
      // Reached again through the link: a loop of folders, not of links.
      {"link to its own folder",
       [](const std::string& path) {
         ASSERT_EQ(::symlink(".", path.c_str()), 0);
       },
       "", "symbolic link loop at "},
  };
  for (const LeftOutCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_rest_of_tree_arrives(c);
  }
}

TEST(AppendTreeTest, EntriesWithoutReadPermissionAreLeftOutAndTheRestArrives) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const LeftOutCase cases[] = {
      {"file",
       [](const std::string& path) {
         write_file(path, "secret");
         ASSERT_EQ(::chmod(path.c_str(), 0), 0);
       },
       "Permission denied (os error 13)"},
      // Neither the folder nor what is inside it is sent.
      {"folder",
       [](const std::string& path) {
         fs::create_directories(path);
         write_file(path + "/inner", "inner");
         ASSERT_EQ(::chmod(path.c_str(), 0), 0);
       },
       "Permission denied (os error 13)", "could not read directory "},
  };
  for (const LeftOutCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_rest_of_tree_arrives(c);
  }
}

TEST(AppendTreeTest, FolderThatCannotBeListedIsLeftOutWithNothingWritten) {
  TempDir root;
  write_file(root / "file", "f");
  struct Case {
    const char* name;
    std::string folder;
    std::string cause;
  };
  const Case cases[] = {
      {"missing", root / "missing", "No such file or directory (os error 2)"},
      {"a file", root / "file", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    Produced p = produce(c.folder, sink);
    ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
    expect_one_passed_over(
        p, PassedOverKind::kLeftOut, c.folder, "./",
        "could not read directory `" + c.folder + "`: " + c.cause);
    EXPECT_EQ(p.entries, 0u);
    // Only the marker.
    EXPECT_EQ(sink.sizes(), std::vector<std::size_t>{1024});
  }
}

TEST(AppendTreeTest, CheckFolderTakesOnlyAFolderItCanList) {
  TempDir root;
  write_file(root / "file", "f");
  struct Case {
    const char* name;
    std::string folder;
    std::string error;  // the whole chain; empty when the check passes
  };
  const Case cases[] = {
      {"folder", root.path(), ""},
      {"missing", root / "missing",
       "could not read directory `" + root / "missing" +
           "`: No such file or directory (os error 2)"},
      {"a file", root / "file",
       "could not read directory `" + root / "file" +
           "`: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = check_folder(c.folder);
    EXPECT_EQ(r.ok() ? "" : r.error().chain(), c.error);
  }
}

// A file that changes at an exact point of its reading: the data keep the
// size of its header, the bytes it gave, then zeros, and the change is
// reported. Small files are read whole with their open; large ones go on in
// read-ahead jobs while their first bytes are sent.
// Makes `path` fail its reads: the descriptor the walk reads now stands for
// a folder.
void break_reads(const std::string& path, int fd) {
  std::string folder = path.substr(0, path.rfind('/'));
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::dup3(dir, fd, O_CLOEXEC), fd);
  ::close(dir);
}

TEST(AppendTreeTest, FileThatChangesWhileReadKeepsItsHeaderSizeAndIsReported) {
  struct Case {
    const char* name;
    std::size_t size;
    bool at_start;  // change before the first read, else before the second
    // Changes the file the walk reads through `fd`, at `offset`; returns how
    // many of its original bytes the archive keeps.
    std::size_t (*change)(const std::string& path, int fd, std::size_t offset,
                          std::size_t size);
    // Empty when nothing is reported; else "{P}" stands for the path shown,
    // "{N}" for the size and "{M}" for the bytes kept.
    std::string cause;
    PassedOverKind kind = PassedOverKind::kCut;
  };
  const std::string shrank =
      "{P} changed while it was read: it shrank from {N} to {M} bytes";
  const std::string grew =
      "{P} changed while it was read: it grew past its {N} bytes";
  const std::string failed =
      "could not read {P} whole: Is a directory (os error 21)";
  const Case cases[] = {
      {"small file shrinks", 20000, true,
       [](const std::string& path, int, std::size_t, std::size_t) {
         EXPECT_EQ(::truncate(path.c_str(), 10000), 0);
         return std::size_t{10000};
       },
       shrank},
      {"small file grows", 10000, true,
       [](const std::string& path, int, std::size_t, std::size_t size) {
         std::ofstream(path, std::ios::app) << std::string(5000, 'g');
         return size;
       },
       grew, PassedOverKind::kGrew},
      {"small file grows by one byte", 10000, true,
       [](const std::string& path, int, std::size_t, std::size_t size) {
         std::ofstream(path, std::ios::app) << 'g';
         return size;
       },
       grew, PassedOverKind::kGrew},
      // Still open: its data are all there.
      {"small file is deleted", 20000, true,
       [](const std::string& path, int, std::size_t, std::size_t size) {
         EXPECT_EQ(::unlink(path.c_str()), 0);
         return size;
       },
       ""},
      {"small file fails to read", 20000, true,
       [](const std::string& path, int fd, std::size_t, std::size_t) {
         break_reads(path, fd);
         return std::size_t{0};
       },
       failed},
      {"large file shrinks", 800000, false,
       [](const std::string& path, int, std::size_t, std::size_t) {
         EXPECT_EQ(::truncate(path.c_str(), 300000), 0);
         return std::size_t{300000};
       },
       shrank},
      {"large file shrinks to what was read", 800000, false,
       [](const std::string& path, int, std::size_t offset, std::size_t) {
         EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(offset)), 0);
         return offset;
       },
       shrank},
      {"large file grows", 800000, false,
       [](const std::string& path, int, std::size_t, std::size_t size) {
         std::ofstream(path, std::ios::app) << std::string(5000, 'g');
         return size;
       },
       grew, PassedOverKind::kGrew},
      {"large file fails part-way", 800000, false,
       [](const std::string& path, int fd, std::size_t offset, std::size_t) {
         break_reads(path, fd);
         return offset;
       },
       failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string path = root / "f";
    write_file(path, pattern_bytes(c.size));
    // A second file, which may come before or after, shows that the
    // archive stays in step.
    write_file(root / "g", "after");
    std::optional<std::size_t> kept;
    ReadHook hook([&](std::string_view source, int fd, std::uint64_t offset) {
      if (source != path || kept || (offset == 0) != c.at_start) return;
      kept = c.change(path, fd, static_cast<std::size_t>(offset), c.size);
    });
    Produced p = produce(root.path());
    ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
    ASSERT_TRUE(kept.has_value());
    const ParsedEntry* e = p.find("f");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, c.size);
    EXPECT_EQ(e->data, pattern_bytes(c.size).substr(0, *kept) +
                           std::string(c.size - *kept, '\0'));
    ASSERT_NE(p.find("g"), nullptr);
    EXPECT_EQ(p.find("g")->data, "after");
    EXPECT_EQ(p.entries, 3u);
    EXPECT_TRUE(p.archive.ended_with_marker);
    if (c.cause.empty()) {
      EXPECT_TRUE(p.passed_over.empty());
      continue;
    }
    std::string cause = c.cause;
    replace_all(cause, "{P}", "`" + path + "`");
    replace_all(cause, "{N}", std::to_string(c.size));
    replace_all(cause, "{M}", std::to_string(*kept));
    expect_one_passed_over(p, c.kind, path, "./f", cause);
  }
}

TEST(AppendTreeTest, FileDeletedAfterTheListingIsLeftOut) {
  TempDir root;
  write_file(root / "gone", "never read");
  write_file(root / "kept", "kept");
  RecordingSink sink;
  // The folder's own header is written after its listing and before any of
  // its files is opened.
  sink.before_write = [&](std::size_t index, std::span<const std::uint8_t>) {
    if (index == 0) {
      ASSERT_EQ(::unlink((root / "gone").c_str()), 0);
    }
  };
  Produced p = produce(root.path(), sink);
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  expect_one_passed_over(p, PassedOverKind::kLeftOut, root / "gone", "./gone",
                         "could not open `" + root / "gone" +
                             "`: No such file or directory (os error 2)");
  EXPECT_EQ(p.names(), (std::vector<std::string>{"./", "kept"}));
  EXPECT_EQ(p.find("kept")->data, "kept");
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

TEST(AppendTreeTest, LinkToAnAncestorIsLeftOutNamingTheLink) {
  struct Case {
    const char* name;
    std::string folder_inside;  // folder that holds the link
    std::string target;
  };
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
    write_file(holder + "/beside", "beside");
    const std::string inside =
        c.folder_inside.empty() ? "" : c.folder_inside + "/";
    Produced p = produce(root.path());
    ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
    expect_one_passed_over(p, PassedOverKind::kLeftOut, holder + "/loop",
                           "./" + inside + "loop",
                           "symbolic link loop at `" + holder + "/loop`");
    EXPECT_EQ(p.find(inside + "loop"), nullptr);
    ASSERT_NE(p.find(inside + "beside"), nullptr);
    EXPECT_EQ(p.find(inside + "beside")->data, "beside");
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
  ASSERT_EQ(::truncate(path.c_str(), std::int64_t{8} << 30), 0);
  RecordingSink sink;
  // "./" is write 0, the file's header write 1: stop at its first data.
  sink.fail_at = 2;
  ArchiveWriter writer(sink);
  Result<void> r = run_task(append_tree(writer, ".", root.path()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "Broken pipe (os error 32)");
  ASSERT_GE(sink.writes.size(), 2u);
  const auto& header = sink.writes[1];
  ASSERT_EQ(header.size(), 512u);
  std::string size_field(header.begin() + 124, header.begin() + 136);
  EXPECT_EQ(size_field, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
  run_task(writer.release());
}

TEST(AppendTreeTest, SinkFailureEndsTheWalkWithTheSinksError) {
  struct Case {
    const char* name;
    std::size_t fail_at;
    std::string error;
  };
  // Writes: "./", "sub/", "sub/a" header, its data, its padding.
  const Case cases[] = {
      {"folder header", 0, "Broken pipe (os error 32)"},
      {"header of the next folder", 1, "Broken pipe (os error 32)"},
      {"file header", 2, "Broken pipe (os error 32)"},
      {"file data", 3, "Broken pipe (os error 32)"},
      {"padding", 4, "Broken pipe (os error 32)"},
  };
  TempDir root;
  fs::create_directories(root / "sub");
  write_file(root / "sub/a", pattern_bytes(100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    sink.fail_at = c.fail_at;
    Produced p = produce(root.path(), sink);
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().chain(), c.error);
    EXPECT_TRUE(p.passed_over.empty());
    EXPECT_EQ(p.entries, c.fail_at < 2 ? c.fail_at : 2);
    // Nothing after the failed write but the marker of the release.
    ASSERT_EQ(sink.writes.size(), c.fail_at + 2);
    EXPECT_EQ(sink.writes.back().size(), archive::kEndMarkerSize);
  }
}

TEST(AppendTreeTest, NameTheWriterRejectsIsLeftOut) {
  TempDir root;
  write_file(root / "a", "a");
  RecordingSink sink;
  Produced p = produce(root.path(), sink, "/abs");
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  // The folder is left out, and all below it with it.
  expect_one_passed_over(
      p, PassedOverKind::kLeftOut, root.path(), "/abs/",
      "paths in archives must be relative when setting path for /abs/");
  EXPECT_EQ(p.entries, 0u);
  EXPECT_EQ(sink.sizes(), std::vector<std::size_t>{1024});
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
// `count` files of `size` bytes each in `root`, each with its own bytes;
// returns their paths in the order the walk takes them.
std::vector<std::string> write_files(const TempDir& root, std::size_t count,
                                     std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string bytes = pattern_bytes(size);
    bytes.replace(0, 8, std::to_string(10000000 + i));
    write_file(root / ("f" + std::to_string(i)), bytes);
  }
  std::vector<std::string> names = listing_order(root.path());
  std::reverse(names.begin(), names.end());
  for (std::string& name : names) name = root / name;
  return names;
}

// Checks that `p` holds the files at `paths`, in that order after the
// folder, each but those `changed` with the bytes it has on disk.
void expect_files_in_order(const Produced& p,
                           const std::vector<std::string>& paths,
                           const std::vector<std::string>& changed = {}) {
  ASSERT_EQ(p.archive.entries.size(), paths.size() + 1);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const ParsedEntry& e = p.archive.entries[i + 1];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, paths[i].substr(paths[i].rfind('/') + 1));
    if (std::find(changed.begin(), changed.end(), paths[i]) == changed.end()) {
      EXPECT_TRUE(e.data == read_file(paths[i]));
    }
  }
}

TEST(AppendTreeTest, FilesReadAheadOutOfOrderArriveInTheWalksOrder) {
  ForceReaders four(4);
  TempDir root;
  const std::vector<std::string> paths = write_files(root, 64, 4096);
  // The first file's read waits until the last one's, in a later batch on
  // another reader, has happened.
  std::mutex mutex;
  std::condition_variable last_read;
  bool last_done = false;
  bool waited = false;
  ReadHook hook([&](std::string_view source, int, std::uint64_t) {
    std::unique_lock lock(mutex);
    if (source == paths.back()) {
      last_done = true;
      last_read.notify_all();
    } else if (source == paths.front()) {
      waited = last_read.wait_for(lock, 20s, [&] { return last_done; });
    }
  });
  Produced p = produce(root.path());
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  EXPECT_TRUE(waited);
  expect_files_in_order(p, paths);
  EXPECT_TRUE(p.passed_over.empty());
}

TEST(AppendTreeTest, FoldersListedAheadArriveInTheWalksOrderWhole) {
  TempDir root;
  // Folders of files and a subfolder each, listed ahead while the files
  // before them are appended, and one with more items than a folder listed
  // ahead holds, which is listed again when the walk gets there.
  for (int d = 0; d < 24; ++d) {
    const std::string folder = root / ("d" + std::to_string(d));
    fs::create_directories(folder + "/sub");
    for (int f = 0; f < 3; ++f) {
      write_file(folder + "/f" + std::to_string(f),
                 "file " + std::to_string(d) + "." + std::to_string(f));
    }
    write_file(folder + "/sub/inner", "inner " + std::to_string(d));
  }
  fs::create_directories(root / "many");
  for (int f = 0; f < 5000; ++f) {
    write_file(root / ("many/m" + std::to_string(f)), std::to_string(f));
  }
  const std::vector<std::string> expected = walk_order(root);
  // One reader lists each folder as the walk reaches it; four list ahead.
  for (std::size_t count : {1, 4}) {
    SCOPED_TRACE(std::to_string(count) + " readers");
    ForceReaders forced(count);
    Produced p = produce(root.path());
    ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
    EXPECT_EQ(p.names(), expected);
    EXPECT_TRUE(p.passed_over.empty());
    for (const ParsedEntry& e : p.archive.entries) {
      if (e.type != '0') continue;
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.data, read_file(root / e.name));
    }
  }
}

TEST(AppendTreeTest, ReadAheadStaysWithinItsWindow) {
  ForceReaders four(4);
  TempDir root;
  constexpr std::size_t kFileBytes = 64 * 1024;
  const std::vector<std::string> paths = write_files(root, 200, kFileBytes);
  // Files whose data were read but not yet written: the jobs under way, the
  // batch being appended and the file being copied.
  constexpr std::size_t kMostAhead =
      (kMaxBatchesAhead + 1) * kBatchBytes / kFileBytes + 1;
  std::mutex mutex;
  std::condition_variable progress;
  std::size_t started = 0;
  std::size_t most_ahead = 0;
  std::size_t written = 0;  // files, not the folder
  ReadHook hook([&](std::string_view, int, std::uint64_t offset) {
    if (offset != 0) return;
    std::lock_guard lock(mutex);
    ++started;
    most_ahead = std::max(most_ahead, started - written);
    progress.notify_all();
  });
  RecordingSink sink;
  ArchiveWriter writer(sink);
  std::size_t entries = 0;
  // The walk stops after the first file, so that the readers run as far
  // ahead as the window lets them; waiting only gives them time to, the
  // check holds however far they got.
  std::function<void()> on_entry = [&] {
    std::unique_lock lock(mutex);
    if (++entries == 2) {
      progress.wait_for(lock, 1s, [&] { return started > kMostAhead; });
    }
    if (entries > 1) ++written;
  };
  Result<void> r = run_task(append_tree(writer, ".", root.path(), on_entry));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(started, paths.size());
  EXPECT_LE(most_ahead, kMostAhead);
  EXPECT_EQ(entries, paths.size() + 1);
}

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST(AppendTreeTest, WalkEndedByTheSinkLeavesNoFileReadAheadOpen) {
  ForceReaders four(4);
  TempDir root;
  // Larger than one job's budget: each job read ahead leaves its file open
  // for the rest of its data.
  write_files(root, 40, 300 * 1024);
  const std::size_t before = open_descriptors();
  RecordingSink sink;
  sink.fail_at = 10;  // in the first file's data
  Produced p = produce(root.path(), sink);
  ASSERT_FALSE(p.result.ok());
  EXPECT_EQ(p.result.error().chain(), "Broken pipe (os error 32)");
  EXPECT_EQ(open_descriptors(), before);
}

TEST(AppendTreeTest, FilesPassedOverAmongThoseReadAheadAreReportedInOrder) {
  ForceReaders four(4);
  TempDir root;
  const std::vector<std::string> paths = write_files(root, 64, 4096);
  // The second file goes just before it is opened, in the same job as the
  // first; the 21st grows and the 41st fails as they are read, in jobs
  // that may run at once on other readers.
  const std::string& gone = paths[1];
  const std::string& grows = paths[20];
  const std::string& fails = paths[40];
  ReadHook hook([&](std::string_view source, int fd, std::uint64_t) {
    if (source == paths[0]) {
      EXPECT_EQ(::unlink(gone.c_str()), 0);
    }
    if (source == grows) std::ofstream(grows, std::ios::app) << 'g';
    if (source == fails) break_reads(fails, fd);
  });
  Produced p = produce(root.path());
  ASSERT_TRUE(p.result.ok()) << p.result.error().chain();
  std::vector<std::string> sent = paths;
  sent.erase(sent.begin() + 1);
  expect_files_in_order(p, sent, {grows, fails});
  const ParsedEntry* grown = p.find(grows.substr(grows.rfind('/') + 1));
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(grown->data == read_file(grows).substr(0, 4096));
  const ParsedEntry* failed = p.find(fails.substr(fails.rfind('/') + 1));
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->data == std::string(4096, '\0'));
  ASSERT_EQ(p.passed_over.size(), 3u);
  const struct {
    PassedOverKind kind;
    std::string source;
    std::string cause;
  } expected[] = {
      {PassedOverKind::kLeftOut, gone,
       "could not open `" + gone + "`: No such file or directory (os error 2)"},
      {PassedOverKind::kGrew, grows,
       "`" + grows +
           "` changed while it was read: it grew past its 4096 bytes"},
      {PassedOverKind::kCut, fails,
       "could not read `" + fails + "` whole: Is a directory (os error 21)"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].source);
    EXPECT_EQ(p.passed_over[i].kind, expected[i].kind);
    EXPECT_EQ(p.passed_over[i].source, expected[i].source);
    EXPECT_EQ(p.passed_over[i].cause.chain(), expected[i].cause);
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
