// The first pass's chunks of threads written to the index on a thread of
// their own, so that the readers' results are taken while a chunk waits for
// its commit. Chunks that queue up while one is written go together, up to
// kChunksTogether, in the next transaction; those still waiting when the pass has read
// everything are left to the pass's own write of all its threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/crypto/bytes.hpp"
#include "j8/daemon/import/thread.hpp"

namespace j8::daemon::imports {

// The digest of a thread's row text: a row stored with the same digest is
// that thread as it stands.
crypto::Digest32 row_digest(const ImportedThread& t);

class ChunkWriter {
 public:
  // `write` commits the rows given in one transaction (a throw ends the
  // writer); `progress` is told the counts of the last chunk that has them
  // after each commit.
  // Both run on the writer's thread, which is started here and so keeps the
  // caller's priority.
  using Write = std::function<void(const std::vector<ImportedThread>&)>;
  using Progress = std::function<void(std::size_t done, std::size_t total)>;
  // The rows committed, the last one per id, by their digests: a pass's
  // copies of every row it wrote outweighed the index.
  using Written = std::unordered_map<std::string, crypto::Digest32>;
  // At most this many chunks in one transaction: the pass's end waits for
  // the one under way, and so does every other use of the index. Two were
  // too few: each commit syncs, the writer fell behind, and the pass's end
  // wrote two thirds of the rows again.
  static constexpr std::size_t kChunksTogether = 8;

  ChunkWriter(Write write, Progress progress);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  // Ends as finish() does, its failure dropped.
  ~ChunkWriter();

  // Queues a chunk (none after stop()); throws the failure of an earlier
  // write. A chunk of `total` 0 tells no progress.
  void add(std::vector<ImportedThread> chunk, std::size_t done, std::size_t total);
  // Drops the chunks still waiting and takes no more; a commit under way
  // goes on.
  void stop();
  // Stops, waits for the commit under way and ends the thread; gives the
  // rows committed, or throws a write's failure.
  Written finish();

 private:
  struct Chunk {
    std::vector<ImportedThread> threads;
    std::size_t done = 0, total = 0;
  };
  void run();

  Write write_;
  Progress progress_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Chunk> waiting_;
  bool stop_ = false;
  std::exception_ptr failed_;
  Written written_;  // the writer's own until it ends
  std::thread thread_;
};

}  // namespace j8::daemon::imports
