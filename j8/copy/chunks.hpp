// Chunk workers: several tasks share one chunk job and move its chunks, in
// ascending order, from a source (a device's ranged reads, or a local file)
// to a sink (a local partial file, or a device's upload session), each chunk
// marked done only once stored, then handed to the in-order hasher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/transfer/chunk_buffers.hpp"
#include "base/transfer/chunk_hasher.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/copy/progress.hpp"
#include "base/fs/fd.hpp"

namespace j8::copy {

using DoneMap = std::vector<std::uint8_t>;

// An open file shared by the workers; positional reads and writes only.
using SharedFile = fs::Fd;

struct DeviceSource {
  client::DaemonClient client;
  std::string path;
  std::string etag;
};
struct FileSource {
  std::shared_ptr<SharedFile> file;
};
struct FileSink {
  std::shared_ptr<SharedFile> file;
};
struct UploadSink {
  client::DaemonClient client;
  std::string id;
};

struct ChunkJob {
  std::variant<DeviceSource, FileSource> source;
  std::variant<FileSink, UploadSink> sink;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 1;
  std::uint64_t count = 0;

  std::mutex mu;  // guards done and done_count
  DoneMap done;
  std::uint64_t done_count = 0;

  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  transfer::HashFeedSender hasher;  // empty: no hasher

  // Runs under `mu` with the done map, at most once a second (and once,
  // forced, when the workers stop).
  std::function<void(const DoneMap&)> checkpoint;
  std::mutex checkpoint_mu;
  std::chrono::steady_clock::time_point checkpoint_last = std::chrono::steady_clock::now();

  std::shared_ptr<Progress> progress;
  // Chunk buffers, reused once stored and hashed; made by run_chunk_workers.
  std::shared_ptr<transfer::ChunkBuffers> buffers;

  std::uint64_t offset_of(std::uint64_t i) const;
  std::uint64_t length_of(std::uint64_t i) const;
  void fire_checkpoint(bool force);
};

// ceil(size / chunk); a chunk size of 0 counts as 1.
std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk);
// Where chunk `i` starts (saturating), and its length in a file of `size`
// bytes (0 past the end).
std::uint64_t chunk_offset(std::uint64_t chunk, std::uint64_t i);
std::uint64_t chunk_length(std::uint64_t size, std::uint64_t chunk, std::uint64_t i);
// The done map of `count` chunks from [start, end) ranges (cut at count).
DoneMap chunk_map(std::uint64_t count, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
std::uint64_t count_done(const DoneMap& m);
// Sum of the lengths of the done chunks.
std::uint64_t done_bytes(const DoneMap& m, std::uint64_t size, std::uint64_t chunk);
// The maximal runs of done chunks.
std::vector<std::pair<std::uint64_t, std::uint64_t>> done_ranges(const DoneMap& m);

// Fills `into` from `offset`; a file that ends first is an error.
void read_exactly_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into);
// Chunk `index` of a file of `size` bytes cut in `chunk`-byte chunks, read
// whole from an open descriptor with read_exactly_at (so several workers may
// read one descriptor at once); empty past the end. A file that shrank since
// `size` was taken gives "failed to fill whole buffer".
std::vector<std::uint8_t> read_file_chunk(int fd, std::uint64_t size, std::uint64_t chunk, std::uint64_t index);
// Writes every byte at `offset`; a write of 0 bytes is an error.
void write_chunk_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

boost::asio::awaitable<void> chunk_worker(std::shared_ptr<ChunkJob> job);
// min(streams, chunks left) workers, at least one; the first failure is
// rethrown once all have ended, the checkpoint fired with force.
boost::asio::awaitable<void> run_chunk_workers(std::shared_ptr<ChunkJob> job, std::size_t streams);

// Batches of small files: closed before an entry when the batch is not empty
// and either 8 MiB would be exceeded or it holds 2,000 entries.
struct SmallFile {
  std::string path;
  std::uint64_t size = 0;
};
std::vector<std::vector<std::string>> batch_small_files(const std::vector<SmallFile>& files);

}  // namespace j8::copy
