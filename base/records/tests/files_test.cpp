#include "base/records/files.hpp"

#include <gtest/gtest.h>

#include "base/records/query.hpp"
#include "base/records/route_queries.hpp"

namespace j8::records {
namespace {

TEST(FilesRecords, EtagAndTimes) {
  // 2025-01-31T09:15:02.1234567Z
  EXPECT_EQ(file_etag(1048576, 1738314902123456700ull), "\"1048576-181fbc3188d628bc\"");
  EXPECT_EQ(file_etag(7, 0), "\"7-0\"");
  EXPECT_EQ(modified_text(1738314902), "2025-01-31T09:15:02Z");
  EXPECT_EQ(modified_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(modified_text(-1), std::nullopt);
}

TEST(FilesRecords, ChunkRunsAndBytes) {
  std::vector<std::uint8_t> map = {1, 1, 1, 0, 0, 1, 0, 0};
  EXPECT_EQ(chunk_runs(map), (ChunkRuns{{0, 3}, {5, 6}}));
  EXPECT_TRUE(chunk_runs(std::vector<std::uint8_t>(4, 0)).empty());
  // 10,000,000 bytes in 4 MiB chunks: the last is 1,611,392 bytes.
  EXPECT_EQ(chunk_bytes(std::vector<std::uint8_t>{0, 0, 1}, 10000000, 4194304), 1611392u);
  EXPECT_EQ(chunk_bytes(std::vector<std::uint8_t>{1, 1, 1}, 10000000, 4194304), 10000000u);
}

TEST(FilesRecords, MemberOrderAndOptionalMembers) {
  FileStat dir{"/x", "dir", 0, 5, file_etag(4096, 5), 420, std::nullopt};
  EXPECT_EQ(json::to_json(dir), R"({"path":"/x","kind":"dir","size":0,"modified_ns":5,"etag":"\"4096-5\"","mode":420})");
  TreeEntry file{"a/b", "file", 3, 0, 420, std::nullopt};
  EXPECT_EQ(json::to_json(file).find("target"), std::string::npos);
  ListEntry old{"n", "/n", "file", 1, std::nullopt};
  EXPECT_EQ(json::to_json(old), R"({"name":"n","path":"/n","kind":"file","size":1,"modified":null})");

  auto started = json::from_json<UploadStarted>(R"({"id":"ab","path":"/p","chunk_size":262144,"done":[[0,4]],"x":1})");
  EXPECT_EQ(started.done, (ChunkRuns{{0, 4}}));
  auto start = json::from_json<StartReq>(R"({"path":"/p","size":3})");
  EXPECT_FALSE(start.chunk_size);
  EXPECT_FALSE(start.fresh);
  EXPECT_THROW(json::from_json<StartReq>(R"({"path":"/p"})"), json::ReadError);
  auto fin = json::from_json<FinishReq>("{}");
  EXPECT_FALSE(fin.blake3);
  auto stat = json::from_json<RemoteStat>(R"({"path":"/x","kind":"file","size":1,"etag":"\"1-0\"","blake3":null})");
  EXPECT_FALSE(stat.blake3);
}

TEST(FilesRecords, Queries) {
  auto q = read_query<FileStatQuery>("path=C%3A%5Cdata&blake3=true&for=upload");
  EXPECT_EQ(q.path, "C:\\data");
  EXPECT_EQ(q.blake3, true);
  EXPECT_THROW(read_query<FilePathQuery>("path=a&path=b"), QueryError);
  EXPECT_THROW(read_query<FilePathQuery>("x=1"), QueryError);
}

}  // namespace
}  // namespace j8::records
