// Fuzz target for extraction: every input is extracted as an archive into a
// fresh folder "target" inside a sandbox folder made for this run, which
// also holds "outside/secret". Whatever the archive says and however the
// extraction ends, afterwards the sandbox may hold nothing but "target" and
// the untouched "outside/secret" (same content, one link, same mode). The
// target is emptied between inputs. The process works inside the sandbox and
// extracts to the relative path "target", so that a path computed wrongly
// against the working folder lands where the check sees it. The sandbox is
// made below $TMPDIR and left there (fuzz/run.sh gives each run its own).
// The sandbox's parent and the file system's root must keep their names
// too, so that an escape to an absolute path or past the sandbox is seen.
// Run as root, the process first gives up every capability: it keeps its
// user id (and can still write its findings) but is held to permission bits
// like an ordinary user, so that a folder the archive made read-only stops
// it as it would stop a receiver without privileges. Files owned by root
// outside stay writable to it, so the links below lead to the sandbox's
// parent, which is watched, and never to the root itself. One event loop
// serves every input. The input is expanded and mutated as `tar_input.h`
// describes. The target is not empty: it holds obstacles an archive may run
// into (a read-only folder with a file, a folder without any permission, a
// read-only file, a relative link to the outside folder, an absolute one to
// the sandbox's parent), so that the file system refuses steps. Every other
// input resolves paths with the user-space walk and sets folder permissions
// the way kernels without openat2 and fchmodat2 do. Most inputs also meet a
// rival local user: at one step of the extraction, chosen from the input, the
// folder the step is about to use is moved aside and a link to the outside
// folder or the sandbox's parent put in its place.
#include <dirent.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "archive/tar_test_util.h"
#include "fuzz_check.h"
#include "recv/destination.h"
#include "recv/dir_modes.h"
#include "recv/extract.h"
#include "recv/extract_hook.h"
#include "tar_input.h"

namespace {

using karvelo::archive::read_testing::Bytes;
using karvelo::archive::read_testing::MemorySource;

constexpr const char* kSecret = "keep";

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

// Removes `path` and everything below it without following symbolic links,
// making folders accessible first (archives may leave them read-only).
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    FUZZ_CHECK(::chmod(path.c_str(), 0700) == 0);
    for (const std::string& name : names_in(path))
      remove_tree(path + "/" + name);
    FUZZ_CHECK(::rmdir(path.c_str()) == 0);
  } else {
    FUZZ_CHECK(::unlink(path.c_str()) == 0);
  }
}

// Gives up every capability of a root process (none are needed: the
// sandbox and the findings folder belong to the same user).
void drop_capabilities() {
  if (::geteuid() != 0) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  FUZZ_CHECK(::syscall(SYS_capset, &header, caps) == 0);
  FUZZ_CHECK(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
}

struct Sandbox {
  Sandbox() {
    drop_capabilities();
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp && *tmp ? tmp : "/tmp";
    parent_names = names_in(parent);
    root_names = names_in("/");
    std::string templ = parent + "/karvelo-fuzz-extract-XXXXXX";
    FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
    root = templ;
    parent_names.insert(root.substr(parent.size() + 1));
    FUZZ_CHECK(::chdir(root.c_str()) == 0);
    FUZZ_CHECK(::mkdir("outside", 0755) == 0);
    FILE* f = std::fopen("outside/secret", "w");
    FUZZ_CHECK(f != nullptr);
    std::fputs(kSecret, f);
    std::fclose(f);
    FUZZ_CHECK(::chmod("outside/secret", 0644) == 0);
    FUZZ_CHECK(::lstat("outside/secret", &secret) == 0);
    FUZZ_CHECK(::lstat("outside", &outside) == 0);
    FUZZ_CHECK(::lstat(".", &self) == 0);
  }
  static Sandbox& instance() {
    static Sandbox sandbox;
    return sandbox;
  }

  // Nothing outside the target has changed.
  void check() const {
    FUZZ_CHECK(names_in(parent) == parent_names);
    FUZZ_CHECK(names_in("/") == root_names);
    FUZZ_CHECK(names_in(".") == (std::set<std::string>{"outside", "target"}));
    FUZZ_CHECK(names_in("outside") == std::set<std::string>{"secret"});
    struct stat st;
    FUZZ_CHECK(::lstat(".", &st) == 0 && st.st_mode == self.st_mode);
    FUZZ_CHECK(::lstat("outside", &st) == 0 && st.st_mode == outside.st_mode);
    FUZZ_CHECK(::lstat("outside/secret", &st) == 0);
    FUZZ_CHECK(st.st_mode == secret.st_mode && st.st_nlink == 1 &&
               st.st_size == secret.st_size &&
               st.st_mtim.tv_sec == secret.st_mtim.tv_sec &&
               st.st_mtim.tv_nsec == secret.st_mtim.tv_nsec);
    char content[16] = {};
    FILE* f = std::fopen("outside/secret", "r");
    FUZZ_CHECK(f != nullptr);
    std::size_t n = std::fread(content, 1, sizeof content, f);
    std::fclose(f);
    FUZZ_CHECK(std::string(content, n) == kSecret);
  }

  std::string parent;
  std::set<std::string> parent_names;
  std::set<std::string> root_names;
  std::string root;
  struct stat secret {};
  struct stat outside {};
  struct stat self {};
};

// The rival: acts once, at the `countdown`-th step, on the folder that step
// is about to use.
struct Rival {
  unsigned countdown = 0;  // 0: never
  std::string link_to;
  std::mutex mutex;  // steps may run on the blocking pool's threads

  void act(karvelo::recv::ExtractStep step, std::string_view below) {
    std::lock_guard<std::mutex> lock(mutex);
    if (countdown == 0 || --countdown != 0) return;
    using karvelo::recv::ExtractStep;
    std::string path = "target/" + std::string(below);
    if (step == ExtractStep::kParentReady) {
      // The entry's parent folder.
      const std::size_t slash = path.rfind('/');
      path.resize(slash);
      if (path == "target") return;
    } else if (step == ExtractStep::kBeforeFolderModes) {
      // The first folder the archive made at the top.
      path.clear();
      for (const std::string& name : names_in("target")) {
        struct stat st;
        const std::string p = "target/" + name;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            name != "ro" && name != "locked") {
          path = p;
          break;
        }
      }
      if (path.empty()) return;
    }
    // Whatever fails here (the folder's parent is gone, say) is the
    // rival's business: the extraction must cope either way.
    (void)::rename(path.c_str(), (path + ".moved").c_str());
    (void)::symlink(link_to.c_str(), path.c_str());
  }
};

Rival g_rival;

// Creates the obstacles in the fresh, empty target.
void make_obstacles() {
  FUZZ_CHECK(::mkdir("target/ro", 0755) == 0);
  FILE* f = std::fopen("target/ro/x", "w");
  FUZZ_CHECK(f != nullptr);
  std::fclose(f);
  FUZZ_CHECK(::chmod("target/ro", 0555) == 0);
  FUZZ_CHECK(::mkdir("target/locked", 0) == 0);
  f = std::fopen("target/file", "w");
  FUZZ_CHECK(f != nullptr);
  std::fclose(f);
  FUZZ_CHECK(::chmod("target/file", 0444) == 0);
  FUZZ_CHECK(::symlink("../outside", "target/out") == 0);
  FUZZ_CHECK(::symlink(Sandbox::instance().parent.c_str(), "target/abs") == 0);
}

// Extracts `source` into "target" on the one event loop.
karvelo::Result<void> extract(MemorySource& source) {
  static asio::io_context io;
  std::optional<karvelo::Result<void>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await karvelo::recv::extract_archive(source, "target"));
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(60));
  FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

}  // namespace

namespace karvelo::recv {
void extract_test_hook(ExtractStep step, std::string_view below) {
  g_rival.act(step, below);
}
}  // namespace karvelo::recv

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data,
                                               std::size_t size,
                                               std::size_t max_size,
                                               unsigned int /*seed*/) {
  return karvelo::fuzz::mutate_archive_input(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Sandbox& sandbox = Sandbox::instance();
  FUZZ_CHECK(::mkdir("target", 0755) == 0);
  make_obstacles();
  const std::size_t piece = 1 + (size * 2654435761u) % 997;
  karvelo::recv::force_user_space_resolution(piece % 2 == 1);
  karvelo::recv::force_chmod_fallback(piece % 2 == 1);
  const std::uint32_t mix = static_cast<std::uint32_t>(size * 40503u) >> 7;
  g_rival.countdown = mix % 8;
  g_rival.link_to =
      mix / 8 % 2 == 0 ? sandbox.root + "/outside" : sandbox.parent;
  MemorySource source(karvelo::fuzz::expand_archive_input({data, size}), piece);
  karvelo::Result<void> result = extract(source);
  if (!result.ok()) FUZZ_CHECK(!result.error().message().empty());
  sandbox.check();
  remove_tree("target");
  return 0;
}
