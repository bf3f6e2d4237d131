// The blocking file-system steps of each kind of entry, and the wording of
// their errors: folders, regular files (created, filled, finished and
// closed), holes, symbolic and hard links. Every step acts through the
// entry's parent folder as `ArchiveFiles` opened it beneath the target;
// none names a path for the kernel to look up from the top. How entries are
// batched and overlapped with reading the stream is left to the scheduler
// (`extract.cc`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_reader.h"
#include "base/error.h"
#include "base/file_handle.h"
#include "recv/destination.h"
#include "recv/dir_modes.h"

namespace karvelo::recv {

// Chunks of content go to the kernel in pieces of at most this many bytes.
inline constexpr std::size_t kCopyBufferSize = 8192;

// Where a step of an entry failed decides how its error is wrapped.
enum class FileStage {
  kPrepare,  // the way to the parent: returned unchanged, as it names the
             // folder it could not reach
  kEntry,    // the entry's own steps: "failed to unpack `D`" around them
};

// How an entry's steps went. The error of an entry's own step says what
// failed in the system's words, and names a path only when it is another
// than the entry's destination (a hard link's source).
struct FileProgress {
  std::optional<Error> error;
  FileStage stage = FileStage::kEntry;
};

// The error of a failed entry step, wrapped as the entry's failure:
// "failed to unpack `D`" outermost, except for the way to the parent.
Error entry_error(FileProgress progress, const std::string& destination);

// Part of a data run taken from the stream, and how reading it ended: the
// stream's error, or `archive::ended_inside` when it ended first.
struct Gathered {
  std::vector<std::uint8_t> bytes;
  std::optional<Error> failure;
};

// Where an entry's own name goes: its parent folder and the name there.
struct Place {
  int dir = -1;
  const char* name = nullptr;  // points into the destination's path
  int unusable = 0;  // the parent is no folder: this error for any step
  std::string_view parent_below;  // the parent's real levels below the target
  // The parent is this user's and open to nobody else: a file made there
  // can have its own permissions from the start.
  bool closed = false;
};

// What the steps of one archive share, used by one blocking job at a time:
// the target, held open by the receiver; the parent folder held for the
// entries in a row; the lookups its links may still ask for; and the folder
// permissions held back to the end.
class ArchiveFiles {
 public:
  explicit ArchiveFiles(std::shared_ptr<const Target> target);

  // The entry's parent folder, opened beneath the target, missing levels
  // of the entry's path made on the way. Called once for each entry, which
  // adds the entry's share to the walk budget.
  Result<Place> place(const Destination& d);
  // `place(d)` when the parent is reached through real folders only, all
  // there already (see `ParentCache::prepare_plainly`); nothing, and
  // nothing done, when only a walk would tell.
  std::optional<Result<Place>> place_plainly(const Destination& d);
  // Whether files made in the held parent get the permissions asked for
  // less the umask, and nothing else (no default ACL); learnt from the
  // first one made there.
  std::optional<bool>& umask_alone() { return umask_alone_; }
  // Applies the held-back folder permissions; the archive has ended. Each
  // folder left as it is, because it was moved or replaced meanwhile, goes
  // to `skipped` when that is set (see `DirModes::apply`).
  Result<void> finish(const DirModes::SkippedFn& skipped);

  // Counts the parent folders opened: it changes whenever `place` gives a
  // place in another folder than the last one.
  std::uint64_t folders_opened() const { return parents_.opened(); }
  DirModes& modes() { return modes_; }
  const Target& target() const { return *target_; }
  // What the archive's links may still ask of the walk; an entry's other
  // resolutions (a hard link's source) take from it too.
  WalkBudget& budget() { return budget_; }

 private:
  // The place of `d` in `folder`, which the cache just gave.
  Place place_in(const Folder& folder, const Destination& d);

  std::shared_ptr<const Target> target_;
  ParentCache parents_;
  WalkBudget budget_;
  DirModes modes_;
  MakeMissing make_;
  std::optional<Error> make_failure_;
  std::uint64_t folder_count_ = 0;  // the parent the file mode was learnt in
  std::optional<bool> umask_alone_;
  bool parent_closed_ = false;
};

// A folder entry: made (or an existing folder accepted), with owner-usable
// permissions until the archive ends. Its permissions keep the sticky bit
// and drop set-user-ID and set-group-ID.
FileProgress directory_steps(ArchiveFiles& files, const Destination& d,
                             const archive::Entry& entry);
// The same, at `place` (the entry's, from `ArchiveFiles::place`).
FileProgress directory_steps_at(ArchiveFiles& files, const Place& place,
                                const archive::Entry& entry);

// A new regular file at the entry's place, replacing one thing in the way:
// readable and writable by its owner alone, or with the entry's own
// permissions where nobody else can reach it. `asked`, when given, is set
// to the permissions it was made with.
FileProgress begin_file(ArchiveFiles& files, const Destination& d,
                        const archive::Entry& entry, FileHandle& file,
                        mode_t* asked = nullptr);

// Writes gathered bytes, then reports the failure that ended the gathering,
// if any, as a content step's.
FileProgress write_gathered(int fd, const Gathered& g);

// A written file's time and permissions, then its close; the file is
// closed either way. `has_mode`, when known, is what its permissions
// already are.
FileProgress finish_and_close(const archive::Entry& entry, FileHandle& file,
                              std::optional<mode_t> has_mode);

// Every step of a regular file whose data are all in `data`.
FileProgress whole_file_steps(ArchiveFiles& files, const Destination& d,
                              const archive::Entry& entry,
                              const Gathered& data);

// The same, at `place` (the entry's, from `ArchiveFiles::place`), with what
// is known of its folder's file modes (see `ArchiveFiles::umask_alone`),
// learnt into `umask_alone` when unknown. Touches nothing else that entries
// share, so that files with distinct names in one folder can be written at
// once, each with its own `umask_alone`.
FileProgress file_steps_at(const Place& place, const archive::Entry& entry,
                           const Gathered& data,
                           std::optional<bool>& umask_alone);

// A symbolic or hard link entry.
FileProgress link_steps(ArchiveFiles& files, const Destination& d,
                        const archive::Entry& entry);

// Writes `bytes` in pieces of at most kCopyBufferSize, several per call.
Result<void> write_pieces(int fd, std::span<const std::uint8_t> bytes);

// Moves the file position on by `length` and extends the file to it.
Result<void> make_hole(int fd, std::uint64_t length);

}  // namespace karvelo::recv
