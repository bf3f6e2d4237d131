// The threads on which the sending walk opens and reads its next files ahead
// of the one it is appending, several batches at once, and the sizes that
// bound that window. The walk decides what is read and in which order the
// results are taken; this file owns only where the jobs run. With one usable
// core there is no pool of its own: the jobs go to the blocking pool, the
// walk reads nothing ahead, and a process that cannot run two threads at
// once pays no extra hand-overs.
#pragma once

#include <cstddef>

#include <asio/thread_pool.hpp>

namespace karvelo::send {

// At most this many threads read ahead, fewer when the process may use
// fewer cores.
inline constexpr std::size_t kMaxReaders = 4;

// File data one read-ahead job reads at most, over all its files.
inline constexpr std::size_t kBatchBytes = 256 * 1024;

// Read-ahead jobs of files under way at once at most, whatever the number
// of readers: with kBatchBytes each, they hold at most 2 MiB of data not yet
// taken by the walk. Folders listed ahead add at most one job per reader,
// each with a listing of at most 4,096 items and kBatchBytes of the files
// in it: 1 MiB more with four readers.
inline constexpr std::size_t kMaxBatchesAhead = 8;

// How many threads read ahead: one less than the usable cores, at most
// kMaxReaders; one on two cores or fewer.
std::size_t readers();

// A seam for tests: when the test program defines it and it returns more
// than 0, `readers()` gives that count whatever the cores, so that the
// paths of several readers run on a machine of two cores too. In the
// program the weak reference stays null.
[[gnu::weak]] std::size_t readers_test_override();

// Where read-ahead jobs run: a pool of `readers()` threads of its own, or
// the blocking pool when that is one. Created on first use, never waited
// for at exit (a read may block on a stalled device).
asio::thread_pool::executor_type read_ahead_executor();

}  // namespace karvelo::send
