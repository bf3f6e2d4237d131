#include "recv/destination.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "base/display.h"
#include "recv/extract_hook.h"

namespace karvelo::recv {
namespace {

// The most links one resolution follows, as the kernel allows.
constexpr int kMaxLinks = 40;
// The most components one resolution looks at, links' and "..", re-walks
// included: a bound on one resolution's work and memory. What links may ask
// for over a whole archive is bounded by its `WalkBudget`.
constexpr std::size_t kMaxWalkSteps = 1 << 17;
// The most different lookups (a name in a folder) one resolution keeps a
// record of, so that the folder it reaches through links can be held for
// the entries after it; a way of more is walked again for each entry,
// within the budget.
constexpr std::size_t kMaxRecordedLookups = 4096;
// How often one missing folder is made again when it keeps vanishing
// before it can be opened.
constexpr int kMaxMakeTries = 8;

std::atomic<bool> forced_walk{false};
std::atomic<bool> no_openat2{false};

std::string_view without_leading_slash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

std::string ticked(const std::string& path) {
  return "`" + display_path(path) + "`";
}

// A path whose links could not be followed to a folder: a dangling link, a
// loop, a link text too long.
Error canonicalize_error(int errnum, const std::string& shown) {
  return Error::wrap("could not canonicalize " + ticked(shown),
                     Error::os(errnum), error_kind_from_errno(errnum));
}

// The links of the archive have asked for more lookups than its budget
// allows; `shown` is the parent being resolved.
Error budget_error(const WalkBudget& budget, const std::string& shown) {
  return Error::wrap("could not canonicalize " + ticked(shown),
                     Error(ErrorKind::kInvalidData,
                           "the archive's links ask for more than " +
                               std::to_string(budget.limit()) + " lookups"),
                     ErrorKind::kInvalidData);
}

// A way that a missing permission, a non-folder or a name too long stops:
// "failed to create `P`" where missing folders are made on it, else "could
// not open `P`".
Error way_error(int errnum, const std::string& shown, bool making) {
  if (making) return create_error(shown, Error::os(errnum));
  return Error::wrap("could not open " + ticked(shown), Error::os(errnum),
                     error_kind_from_errno(errnum));
}

// An absolute path allowed only into the target's own real path, matched
// by its components: what is left of it below the target.
Result<std::string_view> check_inside_destination(const Target& target,
                                                  std::string_view path) {
  const std::string& real = target.real();
  if (real == "/") return path;
  const bool inside = path.substr(0, real.size()) == real &&
                      (path.size() == real.size() || path[real.size()] == '/');
  if (!inside) return outside_error(target);
  return path.substr(real.size());
}

// Opens `below` beneath `root` when no level of it is a symbolic link: one
// call, the kernel refusing both links and any way out. -1 when that does
// not decide it (the walk then does), or when openat2 is missing.
int open_plainly(int root, std::string_view below) {
  if (forced_walk.load(std::memory_order_relaxed) ||
      no_openat2.load(std::memory_order_relaxed)) {
    return -1;
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(below);
  const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  // A kernel before 5.6, or a filter that refuses the call.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return static_cast<int>(fd);
}

// One resolution below the target, component by component from the
// target's handle: each level is opened without following a link, a link
// is read and its text walked in its place, ".." goes back one real level
// (never above the target), and an absolute link must name the target's
// real path. Every folder it passes was opened from the one before it, so
// the walk never leaves the target, whatever changes around it.
class Walk {
 public:
  Walk(const Target& target, const std::string& shown, WalkBudget& budget)
      : target_(target),
        shown_(shown),
        budget_(budget),
        at_(target.fd()),
        at_id_{target.dev(), target.ino()} {}

  // Walks `path`: to the folder it names, or, with `leaf`, to the folder
  // holding its last level (a link there followed too).
  Result<void> run(std::string_view path, const MakeMissing* make, bool leaf) {
    push(path, false);
    while (!todo_.empty()) {
      if (++steps_ > kMaxWalkSteps) return canonicalize_error(ELOOP, shown_);
      const Step step = todo_.back();
      if (step.from_link && !budget_.spend()) {
        return budget_error(budget_, shown_);
      }
      todo_.pop_back();
      const bool last = todo_.empty();
      if (step.name == "..") {
        if (below_.empty()) {
          auto back = come_back_in();
          if (!back) return std::move(back).error();
        } else {
          go_up();
        }
        continue;
      }
      auto next = look_up(step, make, leaf && last);
      if (!next) return std::move(next).error();
      if (*next == Found::kLeaf) return ok();
    }
    return ok();
  }

  Folder folder() && {
    Folder f;
    f.owned = std::move(owned_);
    f.fd = at_;
    f.below = std::move(below_);
    f.via_link = via_link_;
    f.unusable = unusable_;
    if (via_link_ && !record_full_) {
      // In name order: the record is ordered by folder, then name.
      for (auto it = recorded_.lower_bound({at_id_.dev, at_id_.ino, {}});
           it != recorded_.end() && it->dev == at_id_.dev &&
           it->ino == at_id_.ino;
           ++it) {
        f.names_on_way.push_back(it->name);
      }
      f.way_known = true;
    }
    return f;
  }
  std::string leaf_name() const { return leaf_; }

 private:
  struct Step {
    std::string_view name;
    bool from_link;  // a link's text, whose missing levels are never made
  };
  enum class Found { kGoOn, kLeaf };
  // A folder's device and inode.
  struct Identity {
    dev_t dev;
    ino_t ino;
  };
  // A name looked up in the folder of device `dev` and inode `ino`.
  struct Lookup {
    dev_t dev;
    ino_t ino;
    std::string name;
    auto operator<=>(const Lookup&) const = default;
  };

  // Goes back to the target's own handle.
  void restart_at_target() {
    below_.clear();
    owned_.reset();
    at_ = target_.fd();
    at_id_ = {target_.dev(), target_.ino()};
  }

  // Keeps `name`, about to be looked up where the walk is, in the record,
  // or marks the record incomplete once it holds as many as it keeps.
  void record(const std::string& name) {
    if (record_full_) return;
    Lookup lookup{at_id_.dev, at_id_.ino, name};
    if (recorded_.size() < kMaxRecordedLookups) {
      recorded_.insert(std::move(lookup));
    } else if (!recorded_.contains(lookup)) {
      record_full_ = true;
      recorded_.clear();
    }
  }

  // Queues the components of `text` to be walked next, in order; empty and
  // "." components change nothing and are left out.
  void push(std::string_view text, bool from_link) {
    std::vector<Step> steps;
    while (!text.empty()) {
      const std::size_t slash = text.find('/');
      const std::string_view name = text.substr(0, slash);
      if (!name.empty() && name != ".") steps.push_back({name, from_link});
      text = slash == std::string_view::npos ? std::string_view()
                                             : text.substr(slash + 1);
    }
    todo_.insert(todo_.end(), steps.rbegin(), steps.rend());
  }

  // Back one level: the walk starts again at the target along the real
  // levels it had, so ".." is never handed to the kernel.
  void go_up() {
    const std::size_t slash = below_.rfind('/');
    below_.resize(slash == std::string::npos ? 0 : slash);
    texts_.push_back(std::move(below_));
    restart_at_target();
    push(texts_.back(), true);
  }

  // ".." at the target: the way is allowed only when the components that
  // follow name the target's own real path again from above (a link such
  // as "../target/sub"). They are matched by name against that path, which
  // holds no links, and never looked up outside.
  Result<void> come_back_in() {
    std::vector<std::string_view> real;
    std::string_view rest = target_.real();
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      if (slash != 0) real.push_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view()
                                             : rest.substr(slash + 1);
    }
    std::size_t level = real.empty() ? 0 : real.size() - 1;  // one up
    if (real.empty()) return outside_error(target_);  // the target is "/"
    while (level < real.size()) {
      if (todo_.empty()) return outside_error(target_);
      const std::string_view name = todo_.back().name;
      todo_.pop_back();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (level > 0) --level;
        continue;
      }
      if (name != real[level]) return outside_error(target_);
      ++level;
    }
    return ok();
  }

  Result<Found> look_up(const Step& step, const MakeMissing* make, bool leaf) {
    const std::string name(step.name);
    record(name);
    FileHandle next(
        ::openat(at_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) {
      const int errnum = errno;
      if (errnum == ENOENT && make != nullptr && !step.from_link && !leaf &&
          make_tries_ < kMaxMakeTries) {
        ++make_tries_;
        auto made = make_folder(name, *make);
        if (!made) return std::move(made).error();
        todo_.push_back(step);  // opens what is there now
        return Found::kGoOn;
      }
      if (errnum == ENOENT) return canonicalize_error(errnum, shown_);
      return way_error(errnum, shown_, make != nullptr);
    }
    struct stat st;
    if (::fstat(next.get(), &st) != 0) {
      return way_error(errno, shown_, make != nullptr);
    }
    if (S_ISLNK(st.st_mode)) {
      auto followed = follow(next.get());
      if (!followed) return std::move(followed).error();
      return Found::kGoOn;
    }
    if (leaf) {
      leaf_ = name;
      return Found::kLeaf;
    }
    if (S_ISDIR(st.st_mode)) {
      if (just_made_ == name && make != nullptr && make->made) {
        make->made(joined(name), next.get(), st);
      }
      just_made_.clear();
      make_tries_ = 0;  // the bound is for one level
      below_ = joined(name);
      owned_ = std::move(next);
      at_ = owned_.get();
      at_id_ = {st.st_dev, st.st_ino};
      return Found::kGoOn;
    }
    // The parent itself is no folder: the entry's own step reports it.
    if (todo_.empty()) {
      unusable_ = ENOTDIR;
      return Found::kGoOn;
    }
    return way_error(ENOTDIR, shown_, make != nullptr);
  }

  Result<void> make_folder(const std::string& name, const MakeMissing& make) {
    at_extract_step(ExtractStep::kBeforeMakeFolder, joined(name));
    if (::mkdirat(at_, name.c_str(), make.mode) == 0) {
      just_made_ = name;
    } else if (errno != EEXIST) {
      return way_error(errno, shown_, true);
    }
    return ok();
  }

  Result<void> follow(int link) {
    if (++links_ > kMaxLinks) return canonicalize_error(ELOOP, shown_);
    via_link_ = true;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
    if (n < 0) return canonicalize_error(errno, shown_);
    if (static_cast<std::size_t>(n) == text.size()) {
      return canonicalize_error(ENAMETOOLONG, shown_);
    }
    text.resize(static_cast<std::size_t>(n));
    texts_.push_back(std::move(text));
    std::string_view rest = texts_.back();
    if (!rest.empty() && rest.front() == '/') {
      // Absolute: walked from the target's handle.
      auto inside = check_inside_destination(target_, rest);
      if (!inside) return std::move(inside).error();
      rest = *inside;
      restart_at_target();
    }
    push(rest, true);
    return ok();
  }

  std::string joined(std::string_view name) const {
    std::string out = below_;
    if (!out.empty()) out += '/';
    out += name;
    return out;
  }

  const Target& target_;
  const std::string& shown_;
  WalkBudget& budget_;
  FileHandle owned_;
  int at_;
  Identity at_id_;  // of the folder at `at_`
  std::set<Lookup> recorded_;
  bool record_full_ = false;
  std::string below_;
  std::vector<Step> todo_;         // back() is next
  std::deque<std::string> texts_;  // link texts the steps point into
  std::string just_made_;
  std::string leaf_;
  std::size_t steps_ = 0;
  int links_ = 0;
  int make_tries_ = 0;
  int unusable_ = 0;
  bool via_link_ = false;
};

}  // namespace

std::string_view Destination::parent_below() const {
  return without_leading_slash(
      std::string_view(path).substr(target_end, parent_end - target_end));
}

std::string_view Destination::below() const {
  return without_leading_slash(std::string_view(path).substr(target_end));
}

std::string_view Destination::name() const {
  return without_leading_slash(std::string_view(path).substr(parent_end));
}

std::optional<Destination> destination_of(const std::string& target,
                                          std::string_view path) {
  Destination d{target, target.size(), target.size()};
  bool any = false;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    d.parent_end = d.path.size();
    if (!d.path.empty() && d.path.back() != '/') d.path += '/';
    d.path += part;
    any = true;
  }
  if (!any) return std::nullopt;
  return d;
}

void force_user_space_resolution(bool on) {
  forced_walk.store(on, std::memory_order_relaxed);
}

Error create_error(const std::string& folder, Error cause) {
  const ErrorKind kind = cause.kind();
  return Error::wrap("failed to create " + ticked(folder), std::move(cause),
                     kind);
}

Error unpack_error(const std::string& destination, Error cause) {
  return Error::wrap("failed to unpack " + ticked(destination),
                     std::move(cause));
}

Error outside_error(const Target& target) {
  return Error::wrap("trying to unpack outside of destination path: " +
                         display_path(target.real()),
                     Error(ErrorKind::kInvalidInput, "Invalid argument"));
}

Result<Target> Target::open(const std::string& path) {
  Target t;
  t.path_ = path;
  t.dir_ = FileHandle(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!t.dir_.is_open()) return canonicalize_error(errno, path);
  struct stat st;
  if (::fstat(t.dir_.get(), &st) != 0) return canonicalize_error(errno, path);
  t.dev_ = st.st_dev;
  t.ino_ = st.st_ino;
  // The real path of what was opened, not of the path looked up again.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", t.dir_.get());
  std::string real(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, real.data(), real.size());
  if (n > 0 && real.front() == '/') {
    real.resize(static_cast<std::size_t>(n));
  } else {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return canonicalize_error(errno, path);
    real = resolved;
    std::free(resolved);
  }
  t.real_ = std::move(real);
  return t;
}

Result<Folder> open_parent(const Target& target, const Destination& d,
                           const MakeMissing* make, WalkBudget& budget) {
  const std::string_view below = d.parent_below();
  if (below.empty()) {
    Folder f;
    f.fd = target.fd();
    return f;
  }
  // Longer paths cannot be named to the rest of the system either.
  if (d.parent_end >= PATH_MAX) {
    return way_error(ENAMETOOLONG, d.parent(), make != nullptr);
  }
  if (const int fd = open_plainly(target.fd(), below); fd >= 0) {
    Folder f;
    f.owned = FileHandle(fd);
    f.fd = fd;
    f.below = std::string(below);
    return f;
  }
  const std::string shown = d.parent();
  Walk walk(target, shown, budget);
  auto walked = walk.run(below, make, false);
  if (!walked) return std::move(walked).error();
  return std::move(walk).folder();
}

Result<Leaf> open_leaf(const Target& target, std::string_view link_name,
                       const std::string& shown, WalkBudget& budget) {
  std::string_view path = link_name;
  if (!path.empty() && path.front() == '/') {
    auto inside = check_inside_destination(target, path);
    if (!inside) return std::move(inside).error();
    path = *inside;
  }
  Walk walk(target, shown, budget);
  auto walked = walk.run(path, nullptr, true);
  if (!walked) return std::move(walked).error();
  Leaf leaf;
  leaf.name = walk.leaf_name();
  leaf.folder = std::move(walk).folder();
  if (leaf.folder.unusable != 0) return canonicalize_error(ENOTDIR, shown);
  return leaf;
}

FileHandle open_real_folder(const Target& target, std::string_view below) {
  if (below.empty()) {
    return FileHandle(
        ::openat(target.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (const int fd = open_plainly(target.fd(), below); fd >= 0) {
    return FileHandle(fd);
  }
  if (!forced_walk.load(std::memory_order_relaxed) &&
      !no_openat2.load(std::memory_order_relaxed)) {
    return FileHandle();  // the kernel has decided: not there as it was
  }
  FileHandle at;
  int dir = target.fd();
  while (!below.empty()) {
    const std::size_t slash = below.find('/');
    const std::string name(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view()
                                            : below.substr(slash + 1);
    FileHandle next(::openat(dir, name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) return next;
    at = std::move(next);
    dir = at.get();
  }
  return at;
}

bool ParentCache::holds_for(const Destination& d) const {
  if (!held_ || drop_after_use_ || held_->unusable != 0) return false;
  if (std::string_view(d.path.data(), d.parent_end) != path_) return false;
  return !held_->via_link || held_->way_known;
}

std::optional<const Folder*> ParentCache::prepare_plainly(
    const Target& target, const Destination& d) {
  if (holds_for(d)) {
    if (held_->via_link) return std::nullopt;
    return &*held_;
  }
  Folder f;
  const std::string_view below = d.parent_below();
  if (below.empty()) {
    f.fd = target.fd();
  } else {
    if (d.parent_end >= PATH_MAX) return std::nullopt;
    const int fd = open_plainly(target.fd(), below);
    if (fd < 0) return std::nullopt;
    f.owned = FileHandle(fd);
    f.fd = fd;
    f.below = std::string(below);
  }
  held_ = std::move(f);
  drop_after_use_ = false;
  path_.assign(d.path.data(), d.parent_end);
  ++opened_;
  return &*held_;
}

Result<const Folder*> ParentCache::prepare(const Target& target,
                                           const Destination& d,
                                           const MakeMissing* make,
                                           WalkBudget& budget) {
  if (!holds_for(d)) {
    held_.reset();
    drop_after_use_ = false;
    auto opened = open_parent(target, d, make, budget);
    if (!opened) return std::move(opened).error();
    held_ = std::move(*opened);
    path_.assign(d.path.data(), d.parent_end);
    ++opened_;
  }
  // An entry that may replace a name on the way through a link gets the
  // folder, but the way is walked again after it.
  if (held_->via_link) {
    const std::string_view name = d.name();
    drop_after_use_ = std::binary_search(held_->names_on_way.begin(),
                                         held_->names_on_way.end(), name);
  }
  return &*held_;
}

}  // namespace karvelo::recv
