/*
 * Hashes an input as a BLAKE3 tree on several threads and joins the parts into one output. The
 * input is cut into equal units of whole chunks, the last one possibly short. Workers take unit
 * indices from a shared counter and each stores its chaining value in its own slot. Only after
 * they have been joined does UnitTree combine the slots up to the root. Unit length, mode and
 * chunk numbers must agree between these steps, or the output changes. Inputs of at most one chunk
 * skip the tree in blake3_parallel.
 */
#include "base/crypto/blake3_tree.hpp"

#include <thread>

// The library's internal header declares the SIMD primitives the tree is
// built from; it is C without extern "C".
#include <immintrin.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
extern "C" {
#include <blake3_impl.h>
}
#pragma GCC diagnostic pop

#include "base/crypto/blake3.hpp"

namespace j8::crypto {
namespace detail {
namespace {

constexpr std::size_t kChunkLen = BLAKE3_CHUNK_LEN;
constexpr std::size_t kBlockLen = BLAKE3_BLOCK_LEN;
constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;
// Chunks hashed as one batch of SIMD calls; their chaining values fit on the stack.
constexpr std::size_t kBatchChunks = 256;
// Unit sizes: large enough for the widest SIMD, small enough to balance threads.
constexpr std::uint64_t kMinUnitChunks = 16;
constexpr std::uint64_t kMaxUnitChunks = 256;
constexpr std::uint64_t kUnitsPerThread = 8;

// Setting bit 0 keeps zero away from highest_one and changes no other result: 0 gives 1, 5 gives
// 4.
std::uint64_t pow2_floor(std::uint64_t x) { return std::uint64_t{1} << highest_one(x | 1); }

bool is_pow2(std::uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Bytes in the left subtree of an input of len bytes (more than one chunk):
// the most whole chunks, a power of two, that leave at least one byte.
std::uint64_t left_len(std::uint64_t len) {
  // The subtraction makes an exact power of two split in half: 4096 bytes give 3, then 2 chunks,
  // so 2048. With 4097 bytes the left side is 4096.
  return pow2_floor((len - 1) / kChunkLen) * kChunkLen;
}

Blake3Cv store(const std::uint32_t words[8]) {
  Blake3Cv out;
  std::uint32_t copy[8];
  std::memcpy(copy, words, sizeof copy);
  store_cv_words(out.data(), copy);
  return out;
}

// Chains the chunk's blocks through cv, starting from the key words. len must be at least 1, since
// without a block the key words themselves would come back. 130 bytes make three blocks, the last
// holding 2 bytes.
Blake3Cv chunk_cv(const std::uint8_t* input, std::size_t len, const Blake3Mode& mode,
                  std::uint64_t counter) {
  std::uint32_t cv[8];
  std::memcpy(cv, mode.key, sizeof cv);
  const std::size_t blocks = (len + kBlockLen - 1) / kBlockLen;
  for (std::size_t b = 0; b < blocks; ++b) {
    // Zeroed for each block so that a short last one is padded; block_len still tells the
    // compression how many bytes are real.
    std::uint8_t block[kBlockLen] = {};
    const std::size_t block_len = std::min(kBlockLen, len - b * kBlockLen);
    std::memcpy(block, input + b * kBlockLen, block_len);
    std::uint8_t flags = mode.flags;
    if (b == 0) flags |= CHUNK_START;
    if (b + 1 == blocks) flags |= CHUNK_END;
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(block_len), counter, flags);
  }
  return store(cv);
}

std::array<std::uint8_t, kBlockLen> parent_block(const Blake3Cv& left, const Blake3Cv& right) {
  std::array<std::uint8_t, kBlockLen> block;
  std::memcpy(block.data(), left.data(), 32);
  std::memcpy(block.data() + 32, right.data(), 32);
  return block;
}

Blake3Cv parent_cv(const Blake3Cv& left, const Blake3Cv& right, const Blake3Mode& mode) {
  const auto block = parent_block(left, right);
  std::uint32_t cv[8];
  std::memcpy(cv, mode.key, sizeof cv);
  // A parent starts from the key words, not from a child's value, and its counter is 0 because
  // only chunks carry a position.
  blake3_compress_in_place(cv, block.data(), kBlockLen, 0, mode.flags | PARENT);
  return store(cv);
}

// A complete subtree of `chunks` whole chunks, a power of two.
Blake3Cv complete_cv(const std::uint8_t* input, std::uint64_t chunks, const Blake3Mode& mode,
                     std::uint64_t counter) {
  if (chunks > kBatchChunks) {
    const std::uint64_t half = chunks / 2;
    const Blake3Cv left = complete_cv(input, half, mode, counter);
    const Blake3Cv right = complete_cv(input + half * kChunkLen, half, mode, counter + half);
    return parent_cv(left, right, mode);
  }
  const std::uint8_t* inputs[kBatchChunks] = {};
  std::uint8_t a[kBatchChunks * 32];
  std::uint8_t b[kBatchChunks * 32];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = input + i * kChunkLen;
  // The `true` makes the counter rise by one per input, so chunk i is hashed with number counter +
  // i.
  blake3_hash_many(inputs, chunks, kBlocksPerChunk, mode.key, counter, true, mode.flags,
                   CHUNK_START, CHUNK_END, a);
  // Join pairs level by level; each level's parents are hashed side by side.
  std::uint8_t* from = a;
  std::uint8_t* to = b;
  for (std::size_t n = chunks; n > 1; n /= 2) {
    // Two neighbouring 32-byte values already form one 64-byte parent block, so pointers into the
    // previous level suffice and nothing is copied.
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = from + i * kBlockLen;
    blake3_hash_many(inputs, n / 2, 1, mode.key, 0, false, mode.flags | PARENT, 0, 0, to);
    // After the swap `from` holds the newest level. With a single chunk the loop never runs and
    // `from` is still the chunk's own value.
    std::swap(from, to);
  }
  Blake3Cv out;
  std::memcpy(out.data(), from, out.size());
  return out;
}

}  // namespace

Blake3Mode blake3_plain_mode() {
  Blake3Mode mode{};
  std::memcpy(mode.key, IV, sizeof mode.key);
  mode.flags = 0;
  return mode;
}

Blake3Mode blake3_keyed_mode(const Key32& key) {
  Blake3Mode mode{};
  load_key_words(key.data(), mode.key);
  mode.flags = KEYED_HASH;
  return mode;
}

// Only the right side recurses, since a left side is always complete. For 5130 bytes the left
// takes 4 chunks, then 1, and the last 10 bytes are chunk chunk_counter + 5.
Blake3Cv blake3_subtree_cv(const std::uint8_t* input, std::size_t len, const Blake3Mode& mode,
                           std::uint64_t chunk_counter) {
  if (len <= kChunkLen) return chunk_cv(input, len, mode, chunk_counter);
  if (len % kChunkLen == 0 && is_pow2(len / kChunkLen))
    return complete_cv(input, len / kChunkLen, mode, chunk_counter);
  const std::size_t left = left_len(len);
  const Blake3Cv l = complete_cv(input, left / kChunkLen, mode, chunk_counter);
  const Blake3Cv r =
      blake3_subtree_cv(input + left, len - left, mode, chunk_counter + left / kChunkLen);
  return parent_cv(l, r, mode);
}

std::size_t blake3_unit_len(std::uint64_t total_len, unsigned threads) {
  const std::uint64_t total_chunks = (total_len + kChunkLen - 1) / kChunkLen;
  // threads must not be 0 here. 1024 chunks on 4 threads give 1024 / 32 = 32 chunks a unit. For
  // 3000 bytes on 2 threads the quotient is 0, which becomes 1, then 16 by the clamp, then 2 by
  // the top split.
  std::uint64_t unit_chunks = pow2_floor(total_chunks / (std::uint64_t{threads} * kUnitsPerThread));
  unit_chunks = std::clamp(unit_chunks, kMinUnitChunks, kMaxUnitChunks);
  // Every range the tree splits must be whole units or the short last one.
  unit_chunks = std::min(unit_chunks, left_len(total_len) / kChunkLen);
  return static_cast<std::size_t>(unit_chunks * kChunkLen);
}

namespace {

class UnitTree {
 public:
  UnitTree(std::uint64_t total, std::size_t unit, const Blake3Mode& mode,
           std::vector<Blake3Cv> cvs)
      : total_(total), unit_(unit), mode_(mode), cvs_(std::move(cvs)) {}

  // The range starts at a unit boundary and ends at one or at the end.
  Blake3Cv range_cv(std::uint64_t offset, std::uint64_t len) const {
    // While len exceeds the unit, left_len is a power of two chunks no smaller than the unit, so
    // both halves start on a unit boundary and the index is exact.
    if (len <= unit_) return cvs_[offset / unit_];
    const std::uint64_t left = left_len(len);
    return parent_cv(range_cv(offset, left), range_cv(offset + left, len - left), mode_);
  }

  void root_output(std::span<std::uint8_t> out) const {
    const std::uint64_t left = left_len(total_);
    // The top pair stays an uncompressed block because the root needs the ROOT flag, which
    // parent_cv does not set.
    const auto block = parent_block(range_cv(0, left), range_cv(left, total_ - left));
    std::uint64_t block_counter = 0;
    for (std::size_t pos = 0; pos < out.size(); pos += kBlockLen, ++block_counter) {
      std::uint8_t buf[kBlockLen];
      // Each 64 bytes of output compress the same block with the next counter: 100 bytes take
      // counters 0 and 1, and 36 bytes of the second.
      blake3_compress_xof(mode_.key, block.data(), kBlockLen, block_counter,
                          mode_.flags | PARENT | ROOT, buf);
      std::memcpy(out.data() + pos, buf, std::min(kBlockLen, out.size() - pos));
    }
  }

 private:
  std::uint64_t total_;
  std::uint64_t unit_;
  Blake3Mode mode_;
  std::vector<Blake3Cv> cvs_;
};

}  // namespace

void blake3_tree_root(std::uint64_t total_len, std::size_t unit_len, unsigned threads,
                      const Blake3Mode& mode, const Blake3UnitCv& unit_cv,
                      std::span<std::uint8_t> out) {
  const std::size_t units = static_cast<std::size_t>((total_len + unit_len - 1) / unit_len);
  std::vector<Blake3Cv> cvs(units);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;

  auto work = [&](unsigned worker) {
    // The increment gives each index to one worker. The relaxed flag only decides how soon the
    // others stop; units already begun still finish.
    for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next++) < units;) {
      const std::uint64_t offset = std::uint64_t{i} * unit_len;
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(unit_len, total_len - offset));
      try {
        cvs[i] = unit_cv(worker, i, offset, len);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };

  // No more workers than units; total_len above zero keeps n at least 1, so n - 1 cannot wrap.
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), units));
  {
    // Leaving this scope joins the helpers, also when starting one throws, so cvs and error are
    // read below without a lock.
    std::vector<std::jthread> helpers;
    helpers.reserve(n - 1);
    for (unsigned w = 1; w < n; ++w) helpers.emplace_back(work, w);
    work(0);
  }
  if (error) std::rethrow_exception(error);
  UnitTree(total_len, unit_len, mode, std::move(cvs)).root_output(out);
}

}  // namespace detail

namespace {

unsigned resolve_threads(unsigned threads) {
  if (threads != 0) return threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void blake3_parallel(ByteView data, std::span<std::uint8_t> out, unsigned threads,
                     const Key32* key) {
  if (data.size() <= BLAKE3_CHUNK_LEN) {
    // The root is a single chunk: nothing to split.
    Blake3Hasher h = key ? Blake3Hasher::keyed(*key) : Blake3Hasher();
    h.update(data).finalize(out);
    return;
  }
  threads = resolve_threads(threads);
  const detail::Blake3Mode mode = key ? detail::blake3_keyed_mode(*key) : detail::blake3_plain_mode();
  const std::size_t unit = detail::blake3_unit_len(data.size(), threads);
  detail::blake3_tree_root(
      data.size(), unit, threads, mode,
      [&](unsigned, std::size_t, std::uint64_t offset, std::size_t len) {
        // Units begin on chunk boundaries, so the division is exact: offset 32768 is chunk 32.
        return detail::blake3_subtree_cv(data.data() + offset, len, mode, offset / BLAKE3_CHUNK_LEN);
      },
      out);
}

Blake3Digest blake3_parallel(ByteView data, unsigned threads) {
  Blake3Digest out;
  blake3_parallel(data, out, threads, nullptr);
  return out;
}

Blake3Digest blake3_keyed_parallel(const Key32& key, ByteView data, unsigned threads) {
  Blake3Digest out;
  blake3_parallel(data, out, threads, &key);
  return out;
}

}  // namespace j8::crypto
