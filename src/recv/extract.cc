// The scheduler of extraction: which entries are written together in one
// blocking job, which files of such a job are written side by side on the
// helper threads, how such a job and a long file's parts overlap reading
// the stream, and the order of it all. What each step does to the file system,
// and how it fails, belongs to the entry steps; where it does it, to the
// destination.
#include "recv/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>

#include "archive/archive_reader.h"
#include "base/blocking.h"
#include "base/buffer_pool.h"
#include "base/display.h"
#include "recv/destination.h"
#include "recv/entry_steps.h"
#include "recv/extract_hook.h"

namespace karvelo::recv {
namespace {

using archive::ArchiveReader;
using archive::Entry;
using archive::Segment;

// Bytes of a file's data read ahead of the file-system work, at most this
// many at a time; they are still written in pieces of kCopyBufferSize. A
// long file's first part is kGatherBytes, so that writing starts soon, and
// each later part up to kGatherRunBytes, so that it costs few jobs.
constexpr std::size_t kGatherBytes = 256 * 1024;
constexpr std::size_t kGatherRunBytes = 1024 * 1024;

// Small entries in a row are read ahead, data and all, and their file-system
// steps run in one blocking job, in archive order: at most this many
// entries, and files of at most kGatherBytes each with this much data and
// names in all. Fewer, larger jobs cost fewer thread hand-overs.
constexpr std::size_t kBatchEntries = 64;
constexpr std::size_t kBatchBytes = 1024 * 1024;
// With helper threads, batches are larger, so that the files written side
// by side in one are spread over many folders.
constexpr std::size_t kBatchEntriesAlongside = 256;
constexpr std::size_t kBatchBytesAlongside = 1024 * 1024;

asio::awaitable<Gathered> gather(ArchiveReader& reader, std::size_t length,
                                 std::vector<std::uint8_t> buffer) {
  Gathered g;
  g.bytes = std::move(buffer);
  g.bytes.resize(length);
  std::size_t have = 0;
  while (have < length) {
    auto room = std::span(g.bytes).subspan(have);
    auto got = co_await reader.read_content(room);
    if (!got) {
      g.failure = std::move(got).error();
      break;
    }
    if (*got == 0) {
      g.failure = archive::ended_inside("the file's data");
      break;
    }
    have += *got;
  }
  g.bytes.resize(have);
  co_return g;
}

// What writing one middle part of a long file hands back: how it went, the
// file, and the part's buffer for gathering a later part into.
struct PartWritten {
  FileProgress progress;
  FileHandle file;
  std::vector<std::uint8_t> buffer;
};

// A regular file with one data run (or none): its parent, creation, the
// first gathered part of its data, and, when that is all, its time and
// permissions run as one blocking job; further parts of a long file as one
// job each, the next part gathered from the stream while the last is
// written. The file-system steps keep their order.
asio::awaitable<Result<void>> extract_plain_file(ArchiveReader& reader,
                                                 const Entry& entry,
                                                 ArchiveFiles& files,
                                                 const Destination& dest) {
  const std::string& destination = dest.path;
  std::uint64_t left =
      entry.segments().empty() ? 0 : entry.segments().front().length;
  auto take =
      static_cast<std::size_t>(std::min<std::uint64_t>(left, kGatherBytes));
  Gathered part = co_await gather(reader, take, {});
  FileHandle file;
  // Blocking: writes the part just gathered and, when it was the last,
  // finishes and closes the file.
  auto write_part = [&]() -> FileProgress {
    FileProgress written = write_gathered(file.get(), part);
    if (written.error) return written;
    if (left == part.bytes.size()) {
      return finish_and_close(entry, file, std::nullopt);
    }
    return {};
  };
  FileProgress progress = co_await run_blocking([&]() -> FileProgress {
    FileProgress begun = begin_file(files, dest, entry, file);
    if (begun.error) return begun;
    return write_part();
  });
  if (!progress.error) left -= part.bytes.size();
  // A middle part is written by a job that owns the file and the bytes
  // while it runs; the last part, which also finishes the file, is written
  // once that job is back.
  auto home = co_await asio::this_coro::executor;
  std::optional<StartedJob<PartWritten>> writing;
  std::uint64_t unwritten = 0;  // bytes gathered for `writing`
  std::vector<std::uint8_t> spare;
  while (!progress.error && (file.is_open() || writing)) {
    take = static_cast<std::size_t>(
        std::min<std::uint64_t>(left - unwritten, kGatherRunBytes));
    Gathered next = co_await gather(reader, take, std::move(spare));
    if (writing) {
      PartWritten done = co_await writing->result();
      writing.reset();
      progress = std::move(done.progress);
      file = std::move(done.file);
      spare = std::move(done.buffer);
      if (progress.error) break;
      left -= unwritten;
      unwritten = 0;
    }
    part = std::move(next);
    if (left == part.bytes.size() || part.failure) {
      progress = co_await run_blocking(write_part);
      if (!progress.error) left -= part.bytes.size();
      continue;
    }
    unwritten = part.bytes.size();
    writing.emplace(
        home,
        [file = std::move(file),
         part = std::move(part)]() mutable -> PartWritten {
          FileProgress written = write_gathered(file.get(), part);
          return {std::move(written), std::move(file), std::move(part.bytes)};
        });
  }
  if (file.is_open()) {
    auto close_job = [&file] {
      file.reset();
      return true;
    };
    co_await run_blocking(std::move(close_job));
  }
  if (!progress.error) co_return ok();
  co_return entry_error(std::move(progress), destination);
}

// Copies one data run through one buffer, a blocking write per chunk.
asio::awaitable<FileProgress> copy_run(ArchiveReader& reader, int fd,
                                       std::uint64_t length) {
  std::array<std::uint8_t, kCopyBufferSize> buffer;
  while (length > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(length, buffer.size()));
    auto got = co_await reader.read_content(std::span(buffer).first(want));
    if (!got) co_return FileProgress{std::move(got).error()};
    if (*got == 0) {
      co_return FileProgress{archive::ended_inside("the file's data")};
    }
    auto written = co_await run_blocking(
        [&] { return write_pieces(fd, std::span(buffer).first(*got)); });
    if (!written) co_return FileProgress{std::move(written).error()};
    length -= *got;
  }
  co_return FileProgress{};
}

// A file of several segments (a sparse file): data runs copied, holes made
// by moving on and extending the file.
asio::awaitable<Result<void>> extract_sparse_file(ArchiveReader& reader,
                                                  const Entry& entry,
                                                  ArchiveFiles& files,
                                                  const Destination& dest) {
  FileHandle file;
  FileProgress progress = co_await run_blocking(
      [&] { return begin_file(files, dest, entry, file); });
  for (const Segment& segment : entry.segments()) {
    if (progress.error) break;
    if (segment.kind == Segment::Kind::kData) {
      progress = co_await copy_run(reader, file.get(), segment.length);
    } else {
      progress = co_await run_blocking([&]() -> FileProgress {
        auto made = make_hole(file.get(), segment.length);
        if (!made) return {std::move(made).error()};
        return {};
      });
    }
  }
  if (!progress.error) {
    progress = co_await run_blocking(
        [&] { return finish_and_close(entry, file, std::nullopt); });
  }
  if (file.is_open()) {
    co_await run_blocking([&file] {
      file.reset();
      return true;
    });
  }
  if (!progress.error) co_return ok();
  co_return entry_error(std::move(progress), dest.path);
}

bool is_old_style_directory(const Entry& entry) {
  return !entry.is_ustar() && !entry.path().empty() &&
         entry.path().back() == '/';
}

// How an entry is extracted.
enum class EntryAction {
  kDirectory,
  kPlainFile,   // a regular file with one data run, or none
  kSparseFile,  // a regular file of several segments
  kLink,        // a symbolic or hard link
  kRecord,      // pax and long-name records: only their parent is made
};

EntryAction action_of(const Entry& entry) {
  switch (entry.type()) {
    case '5':
      return EntryAction::kDirectory;
    case '1':
    case '2':
      return EntryAction::kLink;
    case 'g':
    case 'x':
    case 'L':
    case 'K':
      return EntryAction::kRecord;
    default:
      break;
  }
  if (is_old_style_directory(entry)) return EntryAction::kDirectory;
  const auto& segments = entry.segments();
  if (segments.empty() ||
      (segments.size() == 1 && segments.front().kind == Segment::Kind::kData)) {
    return EntryAction::kPlainFile;
  }
  return EntryAction::kSparseFile;
}

// One entry on its own, with its own jobs.
asio::awaitable<Result<void>> extract_entry(ArchiveReader& reader,
                                            const Entry& entry,
                                            ArchiveFiles& files,
                                            const Destination& dest) {
  switch (action_of(entry)) {
    case EntryAction::kPlainFile:
      co_return co_await extract_plain_file(reader, entry, files, dest);
    case EntryAction::kSparseFile:
      co_return co_await extract_sparse_file(reader, entry, files, dest);
    case EntryAction::kDirectory:
    case EntryAction::kLink:
    case EntryAction::kRecord:
      break;
  }
  FileProgress progress = co_await run_blocking([&]() -> FileProgress {
    switch (action_of(entry)) {
      case EntryAction::kDirectory:
        return directory_steps(files, dest, entry);
      case EntryAction::kLink:
        return link_steps(files, dest, entry);
      default: {
        auto place = files.place(dest);
        if (!place) return {std::move(place).error(), FileStage::kPrepare};
        return {};
      }
    }
  });
  if (!progress.error) co_return ok();
  co_return entry_error(std::move(progress), dest.path);
}

struct Pending {
  Entry entry;
  Destination dest;
  Gathered data;
  bool directory = false;
};

// A batch back from its job: how far it got and its first failure.
struct BatchDone {
  std::vector<Pending> batch;
  std::size_t done = 0;
  FileProgress failure;
};

// Files of one batch whose places are taken and whose own steps wait, to
// be written side by side. A file waits only while no later entry of the
// batch can tell whether it is written yet: none has its name, none lies
// below it, and none names a folder above it, whose permissions might
// change while it is written; and the later entries' parents are reached
// through real folders only, so that no lookup on their way is a waiting
// file's name, even through a link. Each folder they are in is held open
// here, as the archive files hold only the last.
class WaitingFiles {
 public:
  bool empty() const { return waiting_.empty(); }

  // Whether the entry at `d` must wait until the files here are written.
  bool blocks(const Destination& d) const {
    const std::string_view below = d.below();
    if (names_.contains(below) || above_.contains(below)) return true;
    for (std::size_t slash = below.find('/'); slash != std::string_view::npos;
         slash = below.find('/', slash + 1)) {
      if (names_.contains(below.substr(0, slash))) return true;
    }
    return false;
  }

  // Holds entry `index` of the batch, to be written at `place` (in the
  // archive files' folder number `folder`) with what is known of its
  // folder's file modes. False, and nothing held, when its folder cannot
  // be held open (no handle to spare).
  bool add(std::size_t index, const Destination& d, Place place,
           std::uint64_t folder, bool umask_alone) {
    if (folders_.empty() || folder != folder_number_) {
      FileHandle held(::fcntl(place.dir, F_DUPFD_CLOEXEC, 0));
      if (!held.is_open()) return false;
      folders_.push_back(std::move(held));
      folder_number_ = folder;
    }
    place.dir = folders_.back().get();
    const std::string_view below = d.below();
    names_.insert(below);
    for (std::size_t slash = below.find('/'); slash != std::string_view::npos;
         slash = below.find('/', slash + 1)) {
      above_.insert(below.substr(0, slash));
    }
    waiting_.push_back({index, place, folders_.size() - 1, umask_alone});
    return true;
  }

  // Blocking: writes every file held, shared out with the helper threads,
  // and lets them all go. The first one in archive order that failed, if
  // any, goes to `out`; a later one may be written or not.
  bool write(BatchDone& out) {
    const std::vector<std::size_t> order = spread_order();
    std::vector<FileProgress> results(waiting_.size());
    std::atomic<std::size_t> first_failed{out.batch.size()};
    run_alongside(order.size(), [&](std::size_t k) {
      const Waiting& w = waiting_[order[k]];
      if (w.index > first_failed.load(std::memory_order_relaxed)) return;
      const Pending& p = out.batch[w.index];
      std::optional<bool> umask_alone = w.umask_alone;
      results[order[k]] = file_steps_at(w.place, p.entry, p.data, umask_alone);
      if (!results[order[k]].error) return;
      std::size_t seen = first_failed.load(std::memory_order_relaxed);
      while (w.index < seen &&
             !first_failed.compare_exchange_weak(seen, w.index)) {
      }
    });
    bool all_written = true;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      if (results[i].error) {
        out.done = waiting_[i].index;
        out.failure = std::move(results[i]);
        all_written = false;
        break;
      }
    }
    waiting_.clear();
    folders_.clear();
    names_.clear();
    above_.clear();
    return all_written;
  }

 private:
  struct Waiting {
    std::size_t index;  // in the batch
    Place place;
    std::size_t folder;  // in folders_
    bool umask_alone;
  };

  // The files in the order the threads take them: the first of each
  // folder, then the second of each, and so on, so that threads at work at
  // once are mostly in different folders, each of which the kernel lets
  // only one thread change at a time.
  std::vector<std::size_t> spread_order() const {
    std::vector<std::size_t> rank(waiting_.size());
    for (std::size_t i = 0, in_folder = 0; i < waiting_.size(); ++i) {
      in_folder = i > 0 && waiting_[i].folder == waiting_[i - 1].folder
                      ? in_folder + 1
                      : 0;
      rank[i] = in_folder;
    }
    std::vector<std::size_t> order(waiting_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(
        order.begin(), order.end(),
        [&](std::size_t x, std::size_t y) { return rank[x] < rank[y]; });
    return order;
  }

  std::vector<Waiting> waiting_;  // in archive order
  std::vector<FileHandle> folders_;
  std::uint64_t folder_number_ = 0;             // of folders_.back()
  std::unordered_set<std::string_view> names_;  // levels below the target
  std::unordered_set<std::string_view> above_;  // their folders, all levels
};

// Blocking: the steps of `batch` with the helper threads. Folders, and a
// parent only a walk can reach, are done in archive order on this thread;
// files wait, and are written side by side, until an entry needs them
// written (see `WaitingFiles`) or the batch ends. The first file made in a
// folder is written at once, to learn how files get their permissions
// there. Stops at the first failure in archive order.
BatchDone run_batch_alongside(BatchDone out, ArchiveFiles& files) {
  WaitingFiles waiting;
  // Ends the batch at entry `index` with `progress`, unless a waiting file
  // before it failed first.
  auto fail_at = [&](std::size_t index, FileProgress progress) {
    if (waiting.empty() || waiting.write(out)) {
      out.done = index;
      out.failure = std::move(progress);
    }
    return std::move(out);
  };
  for (std::size_t i = 0; i < out.batch.size(); ++i) {
    Pending& p = out.batch[i];
    if (waiting.blocks(p.dest) && !waiting.write(out)) return out;
    std::optional<Result<Place>> place = files.place_plainly(p.dest);
    if (!place) {
      // Only a walk tells where the parent is, and it must not pass a name
      // that a waiting file is yet to take.
      if (!waiting.empty() && !waiting.write(out)) return out;
      place.emplace(files.place(p.dest));
    }
    if (!*place) {
      return fail_at(i, {std::move(*place).error(), FileStage::kPrepare});
    }
    at_extract_step(ExtractStep::kParentReady, p.dest.below());
    const std::optional<bool> learnt = files.umask_alone();
    if (!p.directory && learnt &&
        waiting.add(i, p.dest, **place, files.folders_opened(), *learnt)) {
      continue;
    }
    FileProgress progress =
        p.directory
            ? directory_steps_at(files, **place, p.entry)
            : file_steps_at(**place, p.entry, p.data, files.umask_alone());
    if (progress.error) return fail_at(i, std::move(progress));
  }
  out.done = out.batch.size();
  if (!waiting.empty()) waiting.write(out);
  return out;
}

// Blocking: the steps of every entry of `batch` in archive order, stopping
// at the first failure; with helper threads, files are written side by
// side where their order cannot matter.
BatchDone run_batch(std::vector<Pending> batch, ArchiveFiles& files) {
  BatchDone out;
  out.batch = std::move(batch);
  if (helper_threads() > 0) return run_batch_alongside(std::move(out), files);
  for (; out.done < out.batch.size(); ++out.done) {
    Pending& p = out.batch[out.done];
    FileProgress progress =
        p.directory ? directory_steps(files, p.dest, p.entry)
                    : whole_file_steps(files, p.dest, p.entry, p.data);
    if (progress.error) {
      out.failure = std::move(progress);
      break;
    }
  }
  return out;
}

// Tells the caller's observer, if any, that `count` more entries are done.
// Whether an entry's name has a ".." component, which extraction never
// follows: the entry is refused rather than put somewhere else.
bool leads_up(std::string_view name) {
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

Error leads_up_error(const std::string& name) {
  return Error::wrap("not written: `" + display_path(name) + "`",
                     Error(ErrorKind::kInvalidInput,
                           "its name goes up with \"..\", which is never "
                           "followed"));
}

void report_entries(const std::function<void()>& on_entry, std::size_t count) {
  if (!on_entry) return;
  for (std::size_t i = 0; i < count; ++i) on_entry();
}

// Batches of small entries started and not yet settled, at most. The next
// one is queued behind the one being written, so the writing thread goes
// from one to the next without waiting for the event loop to hand it over.
constexpr std::size_t kBatchesInFlight = 2;

// Batches of small entries go to the blocking pool on one strand, so they
// are written one at a time and in archive order (within a batch, files
// whose order cannot matter side by side), while the stream is read on. Once a
// batch fails, the batches queued behind it end without a step. The archive
// files are touched only by those jobs, so everything else that uses them
// settles every batch first; so does every way out of extraction.
class BatchRunner {
 public:
  BatchRunner(asio::any_io_executor home, std::shared_ptr<ArchiveFiles> files,
              const std::function<void()>& on_entry)
      : home_(std::move(home)), files_(std::move(files)), on_entry_(on_entry) {}

  // Starts `batch` (which is left empty), first settling the oldest batch
  // when kBatchesInFlight are already in flight.
  asio::awaitable<Result<void>> launch(std::vector<Pending>& batch) {
    if (in_flight_.size() >= kBatchesInFlight) {
      auto settled = co_await settle_oldest();
      if (!settled) co_return settled;
    }
    if (batch.empty()) co_return ok();
    // The job owns what it touches: the process may end on an error while
    // it runs. The stop flag is touched only on the strand.
    in_flight_.emplace_back(
        home_, strand_,
        [files = files_, stop = stop_, b = std::move(batch)]() mutable {
          if (*stop) return BatchDone{std::move(b), 0, {}};
          BatchDone out = run_batch(std::move(b), *files);
          if (out.failure.error) *stop = true;
          return out;
        });
    batch.clear();
    co_return ok();
  }

  // Runs `batch` to its end, and everything before it.
  asio::awaitable<Result<void>> flush(std::vector<Pending>& batch) {
    auto launched = co_await launch(batch);
    if (!launched) co_return launched;
    while (!in_flight_.empty()) {
      auto settled = co_await settle_oldest();
      if (!settled) co_return settled;
    }
    co_return ok();
  }

 private:
  // Waits for the oldest batch in flight. Its first failure is the error,
  // returned once every batch behind it has ended too.
  asio::awaitable<Result<void>> settle_oldest() {
    BatchDone done = co_await in_flight_.front().result();
    in_flight_.pop_front();
    if (done.failure.error) {
      while (!in_flight_.empty()) {
        co_await in_flight_.front().result();
        in_flight_.pop_front();
      }
      Pending& p = done.batch[done.done];
      co_return entry_error(std::move(done.failure), p.dest.path);
    }
    for (Pending& p : done.batch) buffer_pool().give(p.data.bytes);
    report_entries(on_entry_, done.batch.size());
    co_return ok();
  }

  asio::any_io_executor home_;
  BlockingStrand strand_ = blocking_strand();
  std::shared_ptr<ArchiveFiles> files_;
  std::shared_ptr<bool> stop_ = std::make_shared<bool>(false);
  const std::function<void()>& on_entry_;
  std::deque<StartedJob<BatchDone>> in_flight_;
};

}  // namespace

asio::awaitable<Result<void>> extract_archive(
    ByteSource& source, std::shared_ptr<const Target> opened,
    std::function<void()> on_entry, std::function<void(Refusal)> on_refused) {
  ArchiveReader reader(source);
  const std::string& target = opened->path();
  auto refuse = [&on_refused](Refusal refusal) {
    if (on_refused) on_refused(std::move(refusal));
  };
  auto shared_files = std::make_shared<ArchiveFiles>(std::move(opened));
  ArchiveFiles& files = *shared_files;
  BatchRunner runner(co_await asio::this_coro::executor, shared_files,
                     on_entry);
  std::vector<Pending> batch;
  std::size_t batch_bytes = 0;
  std::size_t batch_limit = 1;
  const bool alongside = helper_threads() > 0;
  const std::size_t max_entries =
      alongside ? kBatchEntriesAlongside : kBatchEntries;
  const std::size_t max_bytes = alongside ? kBatchBytesAlongside : kBatchBytes;
  while (true) {
    auto entry = co_await reader.next_entry();
    if (!entry) {
      auto flushed = co_await runner.flush(batch);
      if (!flushed) co_return std::move(flushed).error();
      co_return Error::wrap("failed to iterate over archive",
                            std::move(entry).error());
    }
    if (!*entry) break;
    Entry& current = **entry;
    auto dest = destination_of(target, current.path());
    if (!dest) {
      if (leads_up(current.path())) {
        refuse({RefusalKind::kNameLeadsUp, current.path(),
                leads_up_error(current.path())});
      }
      report_entries(on_entry, 1);
      continue;
    }
    const EntryAction action = action_of(current);
    const std::uint64_t length =
        current.segments().empty() ? 0 : current.segments().front().length;
    const bool batchable =
        action == EntryAction::kDirectory ||
        (action == EntryAction::kPlainFile && length <= kGatherBytes);
    // Names count as well as data, so that entries with very long paths
    // are not held many at a time.
    const std::size_t data_bytes = action == EntryAction::kPlainFile
                                       ? static_cast<std::size_t>(length)
                                       : 0;
    const std::size_t cost =
        batchable ? data_bytes + current.path().size() + dest->path.size() : 0;
    if (!batchable) {
      auto flushed = co_await runner.flush(batch);
      if (!flushed) co_return flushed;
      batch_bytes = 0;
    } else if (batch_bytes + cost > max_bytes) {
      auto launched = co_await runner.launch(batch);
      if (!launched) co_return launched;
      batch_bytes = 0;
    }
    if (!batchable) {
      auto done = co_await extract_entry(reader, current, files, *dest);
      if (!done) co_return done;
      report_entries(on_entry, 1);
      continue;
    }
    Gathered data;
    if (action == EntryAction::kPlainFile) {
      data = co_await gather(reader, static_cast<std::size_t>(length),
                             buffer_pool().take(length));
    }
    const bool broken = data.failure.has_value();
    batch_bytes += cost;
    batch.push_back({std::move(current), std::move(*dest), std::move(data),
                     action == EntryAction::kDirectory});
    if (broken) {
      // A stream that broke inside the file: nothing after it is read.
      auto flushed = co_await runner.flush(batch);
      if (!flushed) co_return flushed;
      batch_bytes = 0;
    } else if (batch.size() >= batch_limit) {
      // The first entries go out alone, so that writing starts at once.
      batch_limit = std::min(batch_limit * 2, max_entries);
      auto launched = co_await runner.launch(batch);
      if (!launched) co_return launched;
      batch_bytes = 0;
    }
  }
  auto flushed = co_await runner.flush(batch);
  if (!flushed) co_return flushed;
  // Folders left as they were are told once the job is back, on this
  // coroutine's own thread.
  std::vector<std::pair<std::string, Error>> skipped;
  auto applied = co_await run_blocking([&] {
    return files.finish([&skipped](std::string_view below, Error why) {
      skipped.emplace_back(std::string(below), std::move(why));
    });
  });
  for (auto& [below, why] : skipped) {
    refuse({RefusalKind::kModeNotSet, std::move(below), std::move(why)});
  }
  co_return applied;
}

asio::awaitable<Result<void>> extract_archive(ByteSource& source,
                                              const std::string& target,
                                              std::function<void()> on_entry) {
  auto opened = Target::open(target);
  if (!opened) co_return std::move(opened).error();
  co_return co_await extract_archive(
      source, std::make_shared<const Target>(std::move(*opened)),
      std::move(on_entry));
}

Result<bool> discard_entry_file(const Target& target, std::string_view name) {
  std::optional<Destination> d = destination_of(target.path(), name);
  if (!d) return false;  // extraction never wrote such a name
  auto fail = [&](Error cause) {
    return Error::wrap("could not remove `" + display_path(d->path) + "`",
                       std::move(cause));
  };
  WalkBudget budget;  // one entry's resolution
  auto folder = open_parent(target, *d, nullptr, budget);
  if (!folder) return fail(std::move(folder).error());
  if (folder->unusable != 0) return false;
  const std::string leaf(d->name());
  struct stat st;
  if (::fstatat(folder->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::last_os());
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (::unlinkat(folder->fd, leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::last_os());
  }
  return true;
}

}  // namespace karvelo::recv
