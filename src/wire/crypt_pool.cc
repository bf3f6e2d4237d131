// The workers of a crypt pool and how a run is cut into pieces.
#include "wire/crypt_pool.h"

#include <algorithm>

namespace karvelo::wire {
namespace {
constexpr std::uint64_t kBlock = 64;
}

CryptPool::CryptPool(std::size_t workers)
    : workers_(std::max<std::size_t>(workers, 1)) {}

CryptPool::~CryptPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void CryptPool::start_helpers() {
  helpers_.reserve(workers_ - 1);
  for (std::size_t i = 0; i + 1 < workers_; ++i) {
    helpers_.emplace_back([this, i] { helper(i); });
  }
}

void CryptPool::helper(std::size_t index) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (index + 1 >= pieces_.size()) continue;  // this run has no piece here
    Piece piece = pieces_[index + 1];
    const TransportCipher* cipher = cipher_;
    lock.unlock();
    cipher->apply_at(piece.offset, piece.data);
    lock.lock();
    if (--outstanding_ == 0) done_.notify_one();
  }
}

void CryptPool::apply(TransportCipher& cipher, std::span<std::uint8_t> data) {
  std::size_t count = std::min(workers_, data.size() / kMinPiece);
  if (data.size() < kSplitFrom || count < 2) return cipher.apply(data);

  std::lock_guard run(run_mutex_);
  if (helpers_.empty()) start_helpers();
  // Equal pieces, each ending on a block boundary of the stream (the last
  // one at the run's end), so that only the run's own edges fall inside a
  // block.
  std::uint64_t begin = cipher.position();
  std::uint64_t end = begin + data.size();
  std::uint64_t step = data.size() / count;
  std::vector<Piece> pieces;
  pieces.reserve(count);
  std::uint64_t at = begin;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t stop = end;
    if (i + 1 < count) {
      stop = std::min(end, (begin + (i + 1) * step) / kBlock * kBlock);
      stop = std::max(stop, at);
    }
    pieces.push_back({at, data.subspan(at - begin, stop - at)});
    at = stop;
  }
  Piece mine = pieces[0];
  {
    std::lock_guard lock(mutex_);
    pieces_ = std::move(pieces);
    cipher_ = &cipher;
    outstanding_ = pieces_.size() - 1;
    ++generation_;
  }
  start_.notify_all();
  cipher.apply_at(mine.offset, mine.data);
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return outstanding_ == 0; });
    cipher_ = nullptr;
  }
  cipher.skip(data.size());
}

}  // namespace karvelo::wire
