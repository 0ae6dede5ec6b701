#include "j8/copy/chunks.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/transfer/file_writes.hpp"
#include "j8/copy/errors.hpp"
#include "j8/copy/requests.hpp"

namespace j8::copy {

std::uint64_t chunk_offset(std::uint64_t chunk, std::uint64_t i) {
  if (chunk != 0 && i > std::numeric_limits<std::uint64_t>::max() / chunk)
    return std::numeric_limits<std::uint64_t>::max();
  return i * chunk;
}

std::uint64_t chunk_length(std::uint64_t size, std::uint64_t chunk, std::uint64_t i) {
  std::uint64_t off = chunk_offset(chunk, i);
  return off >= size ? 0 : std::min(chunk, size - off);
}

std::uint64_t ChunkJob::offset_of(std::uint64_t i) const { return chunk_offset(chunk_size, i); }

std::uint64_t ChunkJob::length_of(std::uint64_t i) const { return chunk_length(size, chunk_size, i); }

void ChunkJob::fire_checkpoint(bool force) {
  if (!checkpoint) return;
  std::lock_guard clock(checkpoint_mu);
  auto now = std::chrono::steady_clock::now();
  if (!force && (now < checkpoint_last || now - checkpoint_last < std::chrono::seconds(1))) return;
  checkpoint_last = now;
  std::lock_guard lock(mu);
  checkpoint(done);
}

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk) {
  if (chunk == 0) chunk = 1;
  return size / chunk + (size % chunk ? 1 : 0);
}

DoneMap chunk_map(std::uint64_t count, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  DoneMap m(static_cast<std::size_t>(count), 0);
  for (auto [s, e] : ranges) {
    e = std::min(e, count);
    for (std::uint64_t i = s; i < e; ++i) m[static_cast<std::size_t>(i)] = 1;
  }
  return m;
}

std::uint64_t count_done(const DoneMap& m) {
  std::uint64_t n = 0;
  for (auto b : m) n += b ? 1 : 0;
  return n;
}

std::uint64_t done_bytes(const DoneMap& m, std::uint64_t size, std::uint64_t chunk) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!m[i]) continue;
    std::uint64_t off = static_cast<std::uint64_t>(i) * chunk;
    if (off < size) total += std::min(chunk, size - off);
  }
  return total;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> done_ranges(const DoneMap& m) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::size_t i = 0;
  while (i < m.size()) {
    if (!m[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < m.size() && m[j]) ++j;
    out.emplace_back(i, j);
    i = j;
  }
  return out;
}

void read_exactly_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> read_file_chunk(int fd, std::uint64_t size, std::uint64_t chunk, std::uint64_t index) {
  std::vector<std::uint8_t> out(chunk_length(size, chunk, index));
  read_exactly_at(fd, chunk_offset(chunk, index), out);
  return out;
}

void write_chunk_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto ec = transfer::write_all_at(fd, offset, bytes)) {
    if (ec == std::errc::io_error) throw std::system_error(ec, "failed to write whole buffer");
    throw std::system_error(ec, "write");
  }
}

namespace {

// Runs one phase with the step retry rule: 4 attempts, 300/600/900 ms apart.
template <class F>
auto with_retries(F attempt) -> decltype(attempt()) {
  std::exception_ptr last;
  for (unsigned k = 0; k < kStepAttempts; ++k) {
    if (k > 0) co_await async::sleep_for(step_backoff(k));
    try {
      co_return co_await attempt();
    } catch (const std::exception& e) {
      if (!worth_another_attempt(e)) throw;
      last = std::current_exception();
    }
  }
  if (last) std::rethrow_exception(last);
  throw j8::Error("transfer failed");
}

// Fills `into` (the chunk's length) with chunk i from the source.
boost::asio::awaitable<void> read_chunk(ChunkJob& job, std::uint64_t i, std::span<std::uint8_t> into,
                                        client::HttpConnection& connection) {
  const std::uint64_t off = job.offset_of(i);
  if (auto* d = std::get_if<DeviceSource>(&job.source)) {
    auto fetch_range = [&]() -> boost::asio::awaitable<int> {
      co_await get_range(d->client, d->path, d->etag, off, into, &connection);
      co_return 0;
    };
    co_await with_retries(std::move(fetch_range));
    co_return;
  }
  auto file = std::get<FileSource>(job.source).file;
  auto read_local_range = [&]() -> boost::asio::awaitable<int> {
    try {
      auto read = [file, off, into] { read_exactly_at(file->get(), off, into); };
      co_await async::run_blocking(std::move(read));
    } catch (const std::exception&) {
      throw_with_context("reading the local file");
    }
    co_return 0;
  };
  co_await with_retries(std::move(read_local_range));
}

boost::asio::awaitable<void> store_chunk(ChunkJob& job, std::uint64_t i, std::span<const std::uint8_t> bytes,
                                         client::HttpConnection& connection) {
  if (auto* s = std::get_if<UploadSink>(&job.sink)) {
    auto send_chunk = [&]() -> boost::asio::awaitable<int> {
      bool again = false;
      try {
        co_await put_upload_chunk(s->client, s->id, i, bytes, &connection);
      } catch (const client::ApiFailure& f) {
        if (f.code() != "unsupported") throw;
        again = true;
      }
      // A device that refused an encoding gets the same chunk once more.
      if (again) co_await put_upload_chunk(s->client, s->id, i, bytes, &connection);
      co_return 0;
    };
    co_await with_retries(std::move(send_chunk));
    co_return;
  }
  auto file = std::get<FileSink>(job.sink).file;
  const std::uint64_t off = job.offset_of(i);
  auto write_local_range = [&]() -> boost::asio::awaitable<int> {
    try {
      auto write = [&] { write_chunk_at(file->get(), off, bytes); };
      co_await async::run_blocking(std::move(write));
    } catch (const std::exception&) {
      throw_with_context("writing the local file");
    }
    co_return 0;
  };
  co_await with_retries(std::move(write_local_range));
}

}  // namespace

boost::asio::awaitable<void> chunk_worker(std::shared_ptr<ChunkJob> job) {
  // Each worker keeps its connections to the source and the destination.
  client::HttpConnection from, to;
  for (;;) {
    if (job->stop.load()) co_return;
    const std::uint64_t i = job->next.fetch_add(1);
    if (i >= job->count) co_return;
    {
      std::lock_guard lock(job->mu);
      if (i < job->done.size() && job->done[i]) continue;
    }
    const std::uint64_t len = job->length_of(i);
    std::shared_ptr<Bytes> bytes = job->buffers ? job->buffers->take(static_cast<std::size_t>(len))
                                                : std::make_shared<Bytes>(static_cast<std::size_t>(len));
    co_await read_chunk(*job, i, *bytes, from);
    co_await store_chunk(*job, i, *bytes, to);
    {
      std::lock_guard lock(job->mu);
      if (i < job->done.size() && !job->done[i]) {
        job->done[i] = 1;
        ++job->done_count;
      }
    }
    if (job->hasher) {
      transfer::HashChunk piece{i, std::move(bytes)};
      co_await job->hasher.send(std::move(piece));
    }
    if (job->progress) {
      job->progress->done_bytes += len;
      job->progress->draw(false);
    }
    job->fire_checkpoint(false);
  }
}

boost::asio::awaitable<void> run_chunk_workers(std::shared_ptr<ChunkJob> job, std::size_t streams) {
  std::uint64_t remaining;
  {
    std::lock_guard lock(job->mu);
    remaining = job->count > job->done_count ? job->count - job->done_count : 0;
  }
  std::size_t workers = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(streams, remaining)));
  // One buffer per worker and a few the hasher still holds are reused.
  if (!job->buffers)
    job->buffers = std::make_shared<transfer::ChunkBuffers>(static_cast<std::size_t>((workers + 4) * job->chunk_size));
  std::vector<boost::asio::awaitable<void>> tasks;
  for (std::size_t w = 0; w < workers; ++w) {
    tasks.push_back([](std::shared_ptr<ChunkJob> job) -> boost::asio::awaitable<void> {
      try {
        co_await chunk_worker(job);
      } catch (...) {
        // The others take no further chunk, even where a wait of theirs
        // cannot be cancelled.
        job->stop = true;
        throw;
      }
    }(job));
  }
  std::exception_ptr failure;
  try {
    co_await async::join_all_first_error(std::move(tasks));
  } catch (...) {
    failure = std::current_exception();
  }
  job->fire_checkpoint(true);
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::vector<std::string>> batch_small_files(const std::vector<SmallFile>& files) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> cur;
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    if (!cur.empty() && (sum + f.size > 8'388'608 || cur.size() >= 2000)) {
      out.push_back(std::move(cur));
      cur.clear();
      sum = 0;
    }
    cur.push_back(f.path);
    sum += f.size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace j8::copy
