/*
 * Passes chunks from the caller to one writer thread through a queue guarded by mutex_. run()
 * takes what has queued up, commits it as one batch outside the lock, so add() need not wait for a
 * commit, then notes each row's digest. A failure ends the thread and is kept in failed_, to be
 * thrown by the next add() or by finish().
 */
#include "j8/daemon/import/chunk_writer.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/crypto/blake3.hpp"

namespace j8::daemon::imports {

crypto::Digest32 row_digest(const ImportedThread& t) { return crypto::blake3(crypto::as_bytes(thread_json(t))); }

// thread_ is declared last, so the members run() uses exist before it starts.
ChunkWriter::ChunkWriter(Write write, Progress progress)
    : write_(std::move(write)), progress_(std::move(progress)), thread_([this] { run(); }) {}

ChunkWriter::~ChunkWriter() {
  try {
    finish();
  } catch (...) {
    // The pass that owned the writer has already failed or ignores it.
  }
}

void ChunkWriter::add(std::vector<ImportedThread> chunk, std::size_t done, std::size_t total) {
  std::lock_guard lock(mutex_);
  if (failed_) std::rethrow_exception(failed_);
  if (stop_) return;
  waiting_.push_back({std::move(chunk), done, total});
  cv_.notify_one();
}

void ChunkWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    waiting_.clear();
  }
  cv_.notify_one();
}

ChunkWriter::Written ChunkWriter::finish() {
  stop();
  if (thread_.joinable()) thread_.join();
  // The join makes failed_ and written_ readable without the lock. The rows are moved out, so only
  // the first call gives them.
  if (failed_) std::rethrow_exception(failed_);
  return std::move(written_);
}

void ChunkWriter::run() {
  for (;;) {
    std::vector<Chunk> batch;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      // With 11 chunks waiting, this round takes 8 and the next the other 3.
      std::size_t n = std::min(waiting_.size(), kChunksTogether);
      batch.assign(std::make_move_iterator(waiting_.begin()),
                   std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(n)));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<ImportedThread> rows = std::move(batch.front().threads);
    for (std::size_t i = 1; i < batch.size(); ++i) {
      rows.insert(rows.end(), std::make_move_iterator(batch[i].threads.begin()),
                  std::make_move_iterator(batch[i].threads.end()));
    }
    try {
      write_(rows);
      // The newest chunk with a total is told: after (10, 50), (20, 50), (0, 0) that is 20 of 50.
      for (auto c = batch.rbegin(); c != batch.rend(); ++c) {
        if (c->total == 0) continue;
        progress_(c->done, c->total);
        break;
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      failed_ = std::current_exception();
      return;
    }
    // Reached only after a commit; rows are in queue order, so a repeated id keeps its last
    // digest.
    for (const auto& t : rows) written_.insert_or_assign(t.id, row_digest(t));
  }
}

}  // namespace j8::daemon::imports
