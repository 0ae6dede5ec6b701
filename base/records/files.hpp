// The records and headers of the daemon's files API (/v1/files/*), shared by
// the daemon that answers and the copy engine that asks. Member order is
// part of the format. Query records are in route_queries.hpp
// (FilePathQuery, FileStatQuery, FilePutQuery); tree entries in
// tree_entry.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/records/tree_entry.hpp"

namespace j8::records {

// ---- headers ----

inline constexpr std::string_view kHeaderBlake3 = "x-j8-blake3";
inline constexpr std::string_view kHeaderAcceptEncoding = "x-j8-accept-encoding";
inline constexpr std::string_view kHeaderEncoding = "x-j8-encoding";
inline constexpr std::string_view kHeaderTruncated = "x-j8-truncated";
inline constexpr std::string_view kTarContentType = "application/x-tar";
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// ---- limits ----

inline constexpr std::uint64_t kListEntryLimit = 20000;
inline constexpr std::uint64_t kTreeEntryLimit = 500000;
inline constexpr std::uint64_t kStatDigestThreshold = 16777216;
inline constexpr std::uint64_t kMaxUploadSize = 1099511627776;  // 2^40, itself allowed
inline constexpr std::uint64_t kMinChunkSize = 262144;
inline constexpr std::uint64_t kMaxChunkSize = 16777216;
inline constexpr std::uint64_t kDefaultChunkSize = 4194304;
inline constexpr std::uint64_t kBundleMaxBytes = 67108864;
inline constexpr std::uint64_t kBundleMaxPaths = 20000;
inline constexpr std::uint64_t kBulkThreshold = 1048576;
inline constexpr std::uint32_t kFileMode = 0644;
inline constexpr std::uint32_t kDirMode = 0755;
inline constexpr std::uint32_t kLinkMode = 0777;

// ---- answers ----

struct ListEntry {
  std::string name;
  std::string path;
  std::string kind;  // "file", "dir" or "symlink"
  std::uint64_t size = 0;
  std::optional<std::string> modified;  // RFC 3339, whole seconds; null before 1970
};

// The stat answer as the daemon writes it.
struct FileStat {
  std::string path;
  std::string kind;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  std::string etag;
  std::uint32_t mode = kFileMode;
  std::optional<std::string> blake3;  // left out when unknown
};

// The stat answer as clients read it.
struct RemoteStat {
  std::string kind;
  std::uint64_t size = 0;
  std::string etag;
  std::optional<std::string> blake3;
};

struct PartialSize {
  std::uint64_t size = 0;
};

struct TreeAnswer {
  std::string root;
  std::vector<TreeEntry> entries;
  std::uint64_t skipped = 0;
};

// Runs of stored chunks: [first, end) pairs, ascending, maximal.
using ChunkRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct StartReq {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> chunk_size;
  bool fresh = false;
};

// The start answer as the daemon writes it.
struct UploadStatus {
  std::string id;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunks = 0;
  ChunkRuns done;
  std::uint64_t done_bytes = 0;
  bool resumed = false;
};

// The start answer as clients read it.
struct UploadStarted {
  std::string id;
  std::uint64_t chunk_size = 0;
  ChunkRuns done;
};

struct ChunkStored {
  bool ok = true;
  std::uint64_t index = 0;
  std::uint64_t done = 0;
  std::uint64_t chunks = 0;
};

struct FinishReq {
  std::optional<std::uint64_t> mtime_ns;
  std::optional<std::string> blake3;
};

// The answer of an upload's finish and of a put.
struct FileWritten {
  bool ok = true;
  std::string path;
  std::uint64_t size = 0;
  std::string blake3;
};

struct BundleReq {
  std::string root;
  std::vector<std::string> files;
};

struct Unpacked {
  bool ok = true;
  std::string path;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t symlinks = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
};

// The resume record kept beside a chunked upload's partial data.
struct SavedUploadState {
  std::uint64_t v = 1;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t chunk = 0;
  std::uint64_t chunks = 0;
  ChunkRuns done;
};

// The destinations whose upload partial files may still hold space that no
// chunk filled, kept by the daemon across its restarts.
struct HeldUploads {
  std::uint64_t v = 1;
  std::vector<std::string> paths;
};

// ---- value forms ----

// A double quote, the size in decimal, "-", the time in lower-case hex, a
// double quote: "1048576-181fbc3188d628bc".
std::string file_etag(std::uint64_t size, std::uint64_t modified_ns);
// RFC 3339 UTC with whole seconds and "Z"; none before 1970 or beyond the calendar.
std::optional<std::string> modified_text(std::int64_t seconds_since_1970);
// Runs of non-zero bytes of a chunk map.
ChunkRuns chunk_runs(std::span<const std::uint8_t> map);
// Bytes covered by the set chunks (the last one with its short length).
std::uint64_t chunk_bytes(std::span<const std::uint8_t> map, std::uint64_t size, std::uint64_t chunk_size);

// A tree answer's text as json::to_json writes it, in parts, without the
// record writer's per-member work (through it, the 10,000 entries of a walk
// took a third as long to write as the walk took): the text up to the
// list's first entry, each entry (commas between), and the rest from the
// list's end.
std::string tree_answer_head(std::string_view root);
void append_tree_entry(std::string& out, const TreeEntry& e);
void append_tree_answer_tail(std::string& out, std::uint64_t skipped);
// A tree answer read as json::from_json reads it, with the same failures.
// Entries in the form append_tree_entry writes are read without the record
// reader; a long list is read in slices on several threads.
TreeAnswer read_tree_answer(std::string_view text);

}  // namespace j8::records

namespace j8::json {

#define J8_FILES_RECORD(T, ...)                                   \
  template <>                                                     \
  struct Record<j8::records::T> {                                 \
    using R = j8::records::T;                                     \
    static constexpr std::string_view name = #T;                  \
    static constexpr auto members = std::make_tuple(__VA_ARGS__); \
  }

J8_FILES_RECORD(ListEntry, field("name", &R::name), field("path", &R::path), field("kind", &R::kind),
                field("size", &R::size), field("modified", &R::modified));
J8_FILES_RECORD(FileStat, field("path", &R::path), field("kind", &R::kind), field("size", &R::size),
                field("modified_ns", &R::modified_ns), field("etag", &R::etag), field("mode", &R::mode),
                field("blake3", &R::blake3, skip_none));
J8_FILES_RECORD(RemoteStat, field("kind", &R::kind), field("size", &R::size), field("etag", &R::etag),
                field("blake3", &R::blake3, skip_none));
J8_FILES_RECORD(PartialSize, field("size", &R::size));
J8_FILES_RECORD(TreeAnswer, field("root", &R::root), field("entries", &R::entries),
                field("skipped", &R::skipped));
J8_FILES_RECORD(StartReq, field("path", &R::path), field("size", &R::size), field("chunk_size", &R::chunk_size),
                field("fresh", &R::fresh, defaulted));
J8_FILES_RECORD(UploadStatus, field("id", &R::id), field("path", &R::path), field("size", &R::size),
                field("chunk_size", &R::chunk_size), field("chunks", &R::chunks), field("done", &R::done),
                field("done_bytes", &R::done_bytes), field("resumed", &R::resumed));
J8_FILES_RECORD(UploadStarted, field("id", &R::id), field("chunk_size", &R::chunk_size), field("done", &R::done));
J8_FILES_RECORD(ChunkStored, field("ok", &R::ok), field("index", &R::index), field("done", &R::done),
                field("chunks", &R::chunks));
J8_FILES_RECORD(FinishReq, field("mtime_ns", &R::mtime_ns), field("blake3", &R::blake3));
J8_FILES_RECORD(FileWritten, field("ok", &R::ok), field("path", &R::path), field("size", &R::size),
                field("blake3", &R::blake3));
J8_FILES_RECORD(BundleReq, field("root", &R::root), field("files", &R::files));
J8_FILES_RECORD(Unpacked, field("ok", &R::ok), field("path", &R::path), field("files", &R::files),
                field("dirs", &R::dirs), field("symlinks", &R::symlinks), field("skipped", &R::skipped),
                field("bytes", &R::bytes));
J8_FILES_RECORD(SavedUploadState, field("v", &R::v), field("path", &R::path), field("size", &R::size),
                field("chunk", &R::chunk), field("chunks", &R::chunks), field("done", &R::done));
J8_FILES_RECORD(HeldUploads, field("v", &R::v), field("paths", &R::paths));

#undef J8_FILES_RECORD

}  // namespace j8::json
