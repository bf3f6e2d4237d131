// The probe of the target folder: a search check and a probe folder made and
// removed again, all relative to the handle the receiver holds on the
// target.
#include "recv/target_probe.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/display.h"
#include "base/file_handle.h"

namespace karvelo::recv {
namespace {

// Tries with a fresh name this often before giving up on a name clash; a
// clash means another program is creating entries in the target.
constexpr int kProbeAttempts = 4;

std::string quoted(const std::string& path) {
  return "`" + display_path(path) + "`";
}

// A hidden name no earlier run can have left behind by chance.
std::string probe_name() {
  std::array<std::uint8_t, 8> random;
  randombytes_buf(random.data(), random.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".karvelo-probe-";
  for (std::uint8_t b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 0xf];
  }
  return name;
}

Result<void> check_search(int dir, const std::string& path) {
  if (::faccessat(dir, ".", X_OK, AT_EACCESS) == 0) return ok();
  return Error::wrap("cannot search " + quoted(path), Error::last_os());
}

// Creating a folder fails when the name exists, so the probe never takes
// over an entry that was there.
Result<void> check_write(int dir, const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    const std::string name = probe_name();
    if (::mkdirat(dir, name.c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST && attempt + 1 < kProbeAttempts) continue;
      return Error::wrap("cannot write into " + quoted(path), Error::os(err));
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      return Error::wrap(
          "cannot remove the probe folder " + quoted(path + "/" + name),
          Error::last_os());
    }
    return ok();
  }
}

}  // namespace

Result<void> probe_target(const Target& target) {
  if (auto r = check_search(target.fd(), target.path()); !r) return r;
  return check_write(target.fd(), target.path());
}

}  // namespace karvelo::recv
