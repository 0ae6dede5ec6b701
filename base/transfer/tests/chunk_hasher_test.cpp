/*
 * Checks that chunks arriving in any order yield the BLAKE3 digest of the whole file, and which of
 * them are read back on the way. The early tests fill a feed, close it and run the hashing body on
 * the test's own thread, with a recording reader for chunks whose bytes are not at hand. One test
 * steps the in-order state by hand through a failed read. The last two drive the real worker
 * thread from coroutines: send, drop the sender, then await the finish, which returns the digest
 * or throws.
 */
#include "base/transfer/chunk_hasher.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"

namespace j8::transfer {
namespace {

constexpr std::size_t kChunk = 1000;

struct File {
  crypto::Bytes data;
  // Rounds up, so a short tail counts as a chunk: 29877 bytes give (29877 + 999) / 1000 = 30, and
  // no bytes give 0.
  std::uint64_t chunks() const { return (data.size() + kChunk - 1) / kChunk; }
  crypto::Bytes chunk(std::uint64_t i) const {
    // i must be below chunks(), or data.size() - off could wrap round. Chunk 29 of 29877 bytes
    // starts at 29000 and has 877.
    std::size_t off = i * kChunk;
    std::size_t len = std::min(kChunk, data.size() - off);
    return crypto::Bytes(data.begin() + off, data.begin() + off + len);
  }
  ChunkBytes shared(std::uint64_t i) const { return std::make_shared<const crypto::Bytes>(chunk(i)); }
};

File make_file(std::size_t size) {
  File f;
  f.data.resize(size);
  // The i / 7 term breaks the 256-byte cycle that i * 131 alone would have, so that chunks differ
  // and a misplaced one changes the digest.
  for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xff);
  return f;
}

// Runs the thread body on this thread over a feed filled beforehand.
struct Outcome {
  std::vector<std::uint64_t> reads;
  crypto::Blake3Digest digest{};
  // The message of what hashing threw; the digest then keeps its zero bytes.
  std::string error;
};

// `bare` chunks are sent by index only, without their bytes.
Outcome run_body(const File& f, const std::vector<std::uint64_t>& order, std::vector<std::uint8_t> done = {},
             bool fail_reads = false, const std::vector<std::uint64_t>& bare = {}) {
  Outcome r;
  // Nothing takes from the feed until the sends below are done, so it needs room for every chunk;
  // the extra place keeps the capacity above zero for an empty order.
  auto [tx, rx] = make_hash_feed(order.size() + 1);
  async::Runtime rt;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Matched by position in order, not by chunk number: {1, 1} strips the bytes from the first
    // two sends, and positions past the end of bare keep theirs.
    bool without = k < bare.size() && bare[k];
    EXPECT_TRUE(rt.block_on(tx.send({order[k], without ? nullptr : f.shared(order[k])})));
  }
  // Ends the feed. Left open, it would keep the hashing below waiting for a missing chunk instead
  // of reporting it.
  tx.reset();
  ChunkReader reader = [&](std::uint64_t i, crypto::Blake3Hasher& h) {
    r.reads.push_back(i);
    if (fail_reads) throw std::system_error(std::make_error_code(std::errc::io_error), "reading chunk");
    h.update(f.chunk(i));
  };
  try {
    r.digest = hash_chunks_in_order(f.chunks(), done, reader, rx);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

TEST(ChunkHasher, OrdersOfArrival) {
  File f = make_file(30 * kChunk - 123);
  auto whole = crypto::blake3(f.data);
  std::vector<std::uint64_t> forward(30);
  std::iota(forward.begin(), forward.end(), 0);
  std::vector<std::uint64_t> reverse(forward.rbegin(), forward.rend());
  // The second 1 comes while chunk 0 is still awaited, the second 2 after chunk 0; either one
  // hashed twice would change the digest.
  std::vector<std::uint64_t> repeats = {2, 1, 1, 0, 2, 3};
  for (std::uint64_t i = 4; i < 30; ++i) repeats.push_back(i);

  Outcome in_order = run_body(f, forward);
  EXPECT_EQ(in_order.digest, whole);
  EXPECT_TRUE(in_order.reads.empty());

  // 29 down to 6 are held, 5 down to 1 dropped and read back.
  Outcome backwards = run_body(f, reverse);
  EXPECT_EQ(backwards.digest, whole) << backwards.error;
  EXPECT_EQ(backwards.reads, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  Outcome repeated = run_body(f, repeats);
  EXPECT_EQ(repeated.digest, whole) << repeated.error;

  // Chunks sent by index only are read back when due; one sent so after its
  // bytes keeps the bytes.
  struct Row {
    // In the first row 3 and 1 come without bytes: 0 is hashed, 1 is read back, 2 comes with its
    // bytes, and 3 is read back, giving reads {1, 3}.
    std::vector<std::uint64_t> order, bare, reads;
  } rows[] = {
      {{3, 1, 0, 2, 4}, {1, 1, 0, 0, 0}, {1, 3}},
      {{2, 2, 0, 1, 3, 4}, {0, 1, 1, 0, 0, 0}, {0}},
      {{0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}},
  };
  File small = make_file(5 * kChunk - 7);
  for (const auto& row : rows) {
    std::vector<std::uint64_t> marks(row.bare.begin(), row.bare.end());
    Outcome o = run_body(small, row.order, {}, false, marks);
    EXPECT_EQ(o.digest, crypto::blake3(small.data)) << o.error;
    EXPECT_EQ(o.reads, row.reads);
  }
}

TEST(ChunkHasher, ResumedChunksAreReadFromTheFile) {
  File f = make_file(10 * kChunk);
  // Set flags mark chunks that are never sent, so the hash can get them just from the reader.
  std::vector<std::uint8_t> done(10, 0);
  for (int i = 0; i < 5; ++i) done[i] = 1;
  Outcome r = run_body(f, {9, 8, 7, 6, 5}, done);
  EXPECT_EQ(r.digest, crypto::blake3(f.data)) << r.error;
  EXPECT_EQ(r.reads, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

  Outcome failing = run_body(f, {5, 6, 7, 8, 9}, done, true);
  EXPECT_NE(failing.error.find("reading chunk"), std::string::npos) << failing.error;
}

TEST(ChunkHasher, MissingChunkAndEmptyInput) {
  File f = make_file(10 * kChunk);
  // 8 and 9 have come when the feed ends, and the error names the chunk that blocks them.
  Outcome r = run_body(f, {0, 1, 2, 3, 4, 5, 6, 8, 9});
  EXPECT_EQ(r.error, "chunk 7 of 10 never arrived for hashing");

  File empty;
  Outcome e = run_body(empty, {});
  EXPECT_EQ(e.digest, crypto::blake3(crypto::ByteView{}));
}

TEST(ChunkHasher, FeedStepsInOrder) {
  File f = make_file(3 * kChunk);
  // The first read of chunk 1 fails halfway: the hash keeps none of it.
  bool failed_once = false;
  ChunkReader reader = [&](std::uint64_t i, crypto::Blake3Hasher& h) {
    if (i == 1 && !failed_once) {
      failed_once = true;
      h.update(crypto::ByteView(f.chunk(i)).first(kChunk / 2));
      throw std::system_error(std::make_error_code(std::errc::io_error), "reading chunk");
    }
    h.update(f.chunk(i));
  };
  InOrderHash s;
  s.count = 3;
  s.reader = &reader;
  // Chunk 2 can't be hashed while next is 0, so the call below leaves it held.
  s.held[2] = f.shared(2);
  feed_ready_chunks(s);
  EXPECT_EQ(s.next, 0u);
  s.held[0] = f.shared(0);
  feed_ready_chunks(s);
  EXPECT_EQ(s.next, 1u);
  // A dropped chunk is fetched through the reader when its turn comes. As next stays at 1 after
  // the throw, the same call can be repeated: it reads 1 whole, then takes 2 from held.
  s.dropped.insert(1);
  EXPECT_THROW(feed_ready_chunks(s), std::system_error);
  EXPECT_EQ(s.next, 1u);
  feed_ready_chunks(s);
  EXPECT_EQ(s.next, 3u);
  EXPECT_TRUE(s.held.empty());
  EXPECT_EQ(s.hasher.finalize(), crypto::blake3(f.data));
  feed_ready_chunks(s);  // at the end: returns at once
}

// The thread, its name, the bounded feed and the finish, driven from tasks.
TEST(ChunkHasher, WorkerThreadFromTasks) {
  async::Runtime rt;
  File f = make_file(40 * kChunk + 17);
  auto whole = crypto::blake3(f.data);
  std::atomic<bool> named{false};
  ChunkReader reader = [&](std::uint64_t i, crypto::Blake3Hasher& h) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) == "j8-blake3") named = true;
    h.update(f.chunk(i));
  };
  // The closure is a temporary that lives until this statement ends. block_on finishes the
  // coroutine within it, so the captured references stay usable.
  auto digest = rt.block_on([&]() -> boost::asio::awaitable<crypto::Blake3Digest> {
    HasherWorker w = start_hasher(f.chunks(), {}, reader);
    HashFeedSender tx = w.sender();
    // Backwards, so that chunks pile up and some must be read back: the thread's name is looked at
    // just when the reader runs. Testing before decrementing lets the unsigned i reach 0 and stop.
    for (std::uint64_t i = f.chunks(); i-- > 0;) {
      HashChunk c{i, f.shared(i)};  // named: g++ 12 mishandles temporaries in co_await
      bool sent = co_await tx.send(std::move(c));
      EXPECT_TRUE(sent);
    }
    tx.reset();
    co_return co_await transfer_worker_finish(std::move(w));
  }());
  EXPECT_EQ(digest, whole);
  EXPECT_TRUE(named.load());

  // A chunk never sent: the finish reports it.
  std::string error;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    HasherWorker w = start_hasher(3, {}, reader);
    HashFeedSender tx = w.sender();
    HashChunk c{0, f.shared(0)};
    co_await tx.send(std::move(c));
    tx.reset();
    try {
      co_await transfer_worker_finish(std::move(w));
    } catch (const std::exception& e) {
      error = e.what();
    }
  }());
  EXPECT_EQ(error, "chunk 1 of 3 never arrived for hashing");
}

// Chunks read back straight from a file on disk, every one or every other,
// at chunk sizes below, at and across the read block: the digest is b3sum's
// of the file. A file shorter than the transfer is an error naming it.
TEST(ChunkHasher, FileChunksReadBackMatchB3sum) {
  fs::test::TempDir dir;
  const auto path = dir.path() / "part";
  File f = make_file(3 * crypto::kBlake3ReadBlock + 4321);
  {
    // The inner scope closes the stream, which flushes it before b3sum reads the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
  }
  auto b3sum = process::run_capture({"b3sum", "--no-names", path.string()});
  ASSERT_TRUE(b3sum.status.success()) << b3sum.err;
  const std::string want = b3sum.out.substr(0, 64);
  auto file = std::make_shared<fs::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(*file);
  async::Runtime rt;
  const std::uint64_t size = f.data.size();
  for (std::uint64_t chunk : {std::uint64_t{1000}, std::uint64_t{crypto::kBlake3ReadBlock},
                              std::uint64_t{crypto::kBlake3ReadBlock + 1}, size + 5}) {
    for (bool every_other : {false, true}) {
      SCOPED_TRACE(fmt::format("chunk {} every other {}", chunk, every_other));
      const std::uint64_t n = (size + chunk - 1) / chunk;
      // With each flag set nothing is sent and the whole file is read back; clearing the odd ones
      // sends those. The last chunk size exceeds the file, so n is 1 and both passes read chunk 0
      // from disk.
      std::vector<std::uint8_t> done(n, 1);
      for (std::uint64_t i = 1; every_other && i < n; i += 2) done[i] = 0;
      auto digest = rt.block_on([&]() -> boost::asio::awaitable<crypto::Blake3Digest> {
        HasherWorker w = start_hasher(n, done, file_chunk_reader(file, size, chunk, "the part file"));
        HashFeedSender tx = w.sender();
        for (std::uint64_t i = 0; i < n; ++i) {
          if (done[i]) continue;
          std::uint64_t len = std::min(chunk, size - i * chunk);
          HashChunk c{i, std::make_shared<const crypto::Bytes>(f.data.begin() + i * chunk,
                                                              f.data.begin() + i * chunk + len)};
          co_await tx.send(std::move(c));
        }
        tx.reset();
        co_return co_await transfer_worker_finish(std::move(w));
      }());
      EXPECT_EQ(crypto::hex_encode(digest), want);
    }
  }

  // The claimed size is one byte too long. That byte would sit at offset size, in chunk size /
  // 1000, so reading this chunk runs off the end of the file.
  ChunkReader longer = file_chunk_reader(file, size + 1, 1000, "the part file");
  crypto::Blake3Hasher h;
  try {
    longer(size / 1000, h);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("the part file"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace j8::transfer
