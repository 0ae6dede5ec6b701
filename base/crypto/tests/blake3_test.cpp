// BLAKE3 against the b3sum program on files of the sizes where the tree
// changes shape, through every way this module computes it.
#include "base/crypto/blake3.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <random>

#include "base/crypto/encoding.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace j8::crypto {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[256];
  while (const size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) throw std::runtime_error("command failed: " + command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Bytes random_content(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

void write_file(const fs::path& path, ByteView bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

class Blake3Test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<j8::fs::test::TempDir>();
    dir_ = temp_->path();
    key_ = {};
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    write_file(dir_ / "key", key_);
  }
  static void TearDownTestSuite() { temp_.reset(); }

  struct Sample {
    fs::path path;
    Bytes content;
  };

  static Sample make_sample(std::size_t size) {
    Sample s{dir_ / fmt::format("f{}", size), random_content(size, static_cast<std::uint32_t>(size))};
    write_file(s.path, s.content);
    return s;
  }

  static std::string b3sum(const std::string& args, const fs::path& file) {
    return run(fmt::format("b3sum --no-names {} '{}'", args, file.string()));
  }

  static inline std::unique_ptr<j8::fs::test::TempDir> temp_;
  static inline fs::path dir_;
  static inline Key32 key_;
};

// Sizes where the tree changes: empty, inside one chunk, chunk edges, a
// partial chunk after a power of two, odd subtrees, and files large enough
// for the multi-threaded paths.
const std::size_t kSizes[] = {0,         1,          63,        64,           65,
                              1023,      1024,       1025,      2048,         2049,
                              3 * 1024 + 5,          16 * 1024, 17 * 1024 + 1, 100 * 1024 + 9,
                              1 << 20,   (1 << 20) + 1,         (5 << 20) + 7};

// Pieces of uneven sizes, so that updates straddle blocks and chunks.
Blake3Digest hash_in_pieces(Blake3Hasher h, ByteView data) {
  static const std::size_t kPieces[] = {1, 7, 63, 64, 65, 1000, 1023, 1025, 4099, 65537};
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    const std::size_t n = std::min(kPieces[i % std::size(kPieces)], data.size() - pos);
    h.update(data.subspan(pos, n));
    pos += n;
  }
  return h.finalize();
}

TEST_F(Blake3Test, PlainDigestsMatchB3sum) {
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(fmt::format("size {}", size));
    const Sample s = make_sample(size);
    const std::string want = b3sum("", s.path);
    EXPECT_EQ(hex_encode(blake3(s.content)), want);
    EXPECT_EQ(hex_encode(hash_in_pieces(Blake3Hasher(), s.content)), want);
    for (const unsigned threads : {1u, 2u, 3u, 8u})
      EXPECT_EQ(hex_encode(blake3_parallel(s.content, threads)), want) << threads << " threads";
    EXPECT_EQ(hex_encode(blake3_file(s.path, 1)), want);
    EXPECT_EQ(hex_encode(blake3_file(s.path, 4)), want);
    EXPECT_EQ(hex_encode(blake3_file(s.path, 0)), want);
  }
}

TEST_F(Blake3Test, KeyedDigestsMatchB3sum) {
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(fmt::format("size {}", size));
    const Sample s = make_sample(size);
    const std::string want = b3sum(fmt::format("--keyed < '{}'", (dir_ / "key").string()), s.path);
    EXPECT_EQ(hex_encode(blake3_keyed(key_, s.content)), want);
    EXPECT_EQ(hex_encode(hash_in_pieces(Blake3Hasher::keyed(key_), s.content)), want);
    for (const unsigned threads : {1u, 3u, 8u})
      EXPECT_EQ(hex_encode(blake3_keyed_parallel(key_, s.content, threads)), want)
          << threads << " threads";
  }
}

TEST_F(Blake3Test, ExtendedOutputMatchesB3sum) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1025}, std::size_t{(1 << 20) + 1}}) {
    SCOPED_TRACE(fmt::format("size {}", size));
    const Sample s = make_sample(size);
    const std::string want = b3sum("--length 200", s.path);
    Blake3Hasher h;
    h.update(s.content);
    EXPECT_EQ(hex_encode(h.finalize(200)), want);
    Bytes parallel(200);
    blake3_parallel(s.content, parallel, 4);
    EXPECT_EQ(hex_encode(parallel), want);
    // The 32-byte digest is the start of the stream.
    EXPECT_EQ(hex_encode(h.finalize()), want.substr(0, 64));
  }
}

TEST_F(Blake3Test, HasherKeepsStateAcrossFinalizeAndReset) {
  const Bytes data = random_content(5000, 1);
  Blake3Hasher h = Blake3Hasher::keyed(key_);
  h.update(ByteView(data).first(2000));
  const Blake3Hasher copy = h;
  (void)h.finalize();
  h.update(ByteView(data).subspan(2000));
  EXPECT_EQ(h.finalize(), blake3_keyed(key_, data));
  // The copy went on from the same point without seeing the rest.
  EXPECT_EQ(copy.finalize(), blake3_keyed(key_, ByteView(data).first(2000)));
  h.reset();
  h.update(ByteView(data).first(10));
  EXPECT_EQ(h.finalize(), blake3_keyed(key_, ByteView(data).first(10)));
}

// The prefix of an open file that goes on past it (a file growing while it
// is served): the digest is b3sum's of the prefix alone, on one thread and on
// several; a file shorter than the prefix is an error, not a shorter digest.
TEST_F(Blake3Test, PrefixOfAnOpenFileMatchesB3sumOfThePrefix) {
  const Sample whole = make_sample((9 << 20) + 123);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1025}, std::size_t{(4 << 20) - 1},
                                 std::size_t{4 << 20}, std::size_t{(4 << 20) + 5}, std::size_t{9 << 20}}) {
    SCOPED_TRACE(fmt::format("prefix {}", size));
    const fs::path prefix = dir_ / "prefix";
    write_file(prefix, ByteView(whole.content).first(size));
    const std::string want = b3sum("", prefix);
    j8::fs::Fd fd(::open(whole.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    for (const unsigned threads : {1u, 4u, 0u})
      EXPECT_EQ(hex_encode(blake3_fd_prefix(fd.get(), size, threads, "the file")), want) << threads << " threads";
  }
  j8::fs::Fd fd(::open(whole.path.c_str(), O_RDONLY | O_CLOEXEC));
  for (const unsigned threads : {1u, 4u})
    EXPECT_THROW(blake3_fd_prefix(fd.get(), whole.content.size() + 1, threads, "the file"), std::system_error);
}

// A range of an open file added to a hasher that already took other bytes,
// through read blocks smaller than, across and larger than the range: the
// digest is b3sum's of those bytes; a range past the end is an error.
TEST_F(Blake3Test, RangeOfAnOpenFileContinuesAHash) {
  const Sample whole = make_sample((1 << 20) + 77);
  j8::fs::Fd fd(::open(whole.path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const Bytes head = random_content(100, 9);
  struct Row {
    std::size_t offset, len, block;
  } rows[] = {{0, 0, 0}, {0, whole.content.size(), 0}, {5, 1025, 7}, {3000, (1 << 20) - 3000, 4096}, {17, 999, 1 << 20}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("offset {} len {} block {}", row.offset, row.len, row.block));
    Bytes expected = head;
    expected.insert(expected.end(), whole.content.begin() + row.offset, whole.content.begin() + row.offset + row.len);
    const fs::path slice = dir_ / "slice";
    write_file(slice, expected);
    auto reader = row.block ? std::make_unique<FileReadAhead>(row.block) : std::make_unique<FileReadAhead>();
    Blake3Hasher h;
    h.update(head);
    blake3_update_from_fd(h, fd.get(), row.offset, row.len, *reader, "the file");
    EXPECT_EQ(hex_encode(h.finalize()), b3sum("", slice));
  }
  // A range past the end fails in the read-ahead thread and reaches the
  // caller with the blocks before it hashed; the same reader then reads
  // another range whole.
  FileReadAhead reader(4096, 2);
  Blake3Hasher h;
  try {
    blake3_update_from_fd(h, fd.get(), 10, whole.content.size(), reader, "the file");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("the file"), std::string::npos) << e.what();
  }
  Blake3Hasher before_end;
  before_end.update(ByteView(whole.content).subspan(10, whole.content.size() - 10 - (whole.content.size() - 10) % 4096));
  EXPECT_EQ(h.finalize(), before_end.finalize());
  Blake3Hasher again;
  blake3_update_from_fd(again, fd.get(), 0, whole.content.size(), reader, "the file");
  EXPECT_EQ(hex_encode(again.finalize()), b3sum("", whole.path));
}

TEST_F(Blake3Test, FileErrorsNameThePath) {
  const fs::path missing = dir_ / "missing";
  for (const unsigned threads : {1u, 4u}) {
    try {
      blake3_file(missing, threads);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
  }
  // A folder opens but cannot be read.
  EXPECT_THROW(blake3_file(dir_, 1), std::system_error);
}

}  // namespace
}  // namespace j8::crypto
