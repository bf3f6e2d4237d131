// Fuzz target for extraction: every input is extracted as an archive into a
// fresh folder "target" inside a sandbox folder made for this run, which
// also holds "outside/secret". Whatever the archive says and however the
// extraction ends, afterwards the sandbox may hold nothing but "target" and
// the untouched "outside/secret" (same content, one link, same mode). The
// target is emptied between inputs. The process works inside the sandbox and
// extracts to the relative path "target", so that a path computed wrongly
// against the working folder lands where the check sees it. The sandbox is
// made below $TMPDIR and left there (fuzz/run.sh gives each run its own).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "archive/tar_test_util.h"
#include "fuzz_check.h"
#include "recv/extract.h"

namespace {

using karvelo::archive::read_testing::Bytes;
using karvelo::archive::read_testing::MemorySource;
using karvelo::archive::read_testing::run_task;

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

struct Sandbox {
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") +
                        "/karvelo-fuzz-extract-XXXXXX";
    FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
    root = templ;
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

  std::string root;
  struct stat secret {};
  struct stat outside {};
  struct stat self {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Sandbox& sandbox = Sandbox::instance();
  FUZZ_CHECK(::mkdir("target", 0755) == 0);
  const Bytes bytes(data, data + size);
  MemorySource source(bytes, 1 + (size * 2654435761u) % 997);
  auto result = run_task(karvelo::recv::extract_archive(source, "target"));
  if (!result.ok()) FUZZ_CHECK(!result.error().message().empty());
  sandbox.check();
  remove_tree("target");
  return 0;
}
