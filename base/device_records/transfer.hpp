// Single-file transfer records as the command line reads them: the Files
// API's stat answer and upload-start answer, and the resume state of an
// interrupted download (<file>.j8part.json, written by the copy engine).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"

namespace j8::device_records {

// Chunks [first, end) are complete.
using ChunkRange = std::pair<std::uint64_t, std::uint64_t>;

struct RemoteStat {
  std::string kind;  // "file", "dir" or "symlink"
  std::uint64_t size = 0;
  std::string etag;
  std::optional<std::string> blake3;  // taken as given, not case-folded
  bool operator==(const RemoteStat&) const = default;
};

inline constexpr std::uint32_t kPartStateVersion = 1;

struct PartState {
  std::uint32_t v = kPartStateVersion;
  std::string remote;
  std::uint64_t size = 0;
  std::string etag;
  std::uint64_t chunk = 0;
  std::vector<ChunkRange> done;  // ascending, never touching (as written)
  bool operator==(const PartState&) const = default;
};

struct UploadStarted {
  std::string id;
  std::uint64_t chunk_size = 0;
  std::vector<ChunkRange> done;
  bool operator==(const UploadStarted&) const = default;
};

// Whole texts; throw json::ReadError.
RemoteStat read_remote_stat(std::string_view text);
PartState read_part_state(std::string_view text);
UploadStarted read_upload_started(std::string_view text);

std::string part_state_json(const PartState& s);

// The resume state to use for a download: the file's text when it was read
// from disk, none otherwise. A text that does not read, or of another
// version, counts as no resume state.
std::optional<PartState> usable_resume_state(const std::optional<std::string>& text);

}  // namespace j8::device_records

// `blake3` has no default in the array form: all four values are needed.
template <>
struct j8::json::Record<j8::device_records::RemoteStat> {
  using T = j8::device_records::RemoteStat;
  static constexpr std::string_view name = "RemoteStat";
  static constexpr auto members =
      std::make_tuple(field("kind", &T::kind), field("size", &T::size, defaulted),
                      field("etag", &T::etag, defaulted), field("blake3", &T::blake3));
};

template <>
struct j8::json::Record<j8::device_records::PartState> {
  using T = j8::device_records::PartState;
  static constexpr std::string_view name = "PartState";
  static constexpr auto members =
      std::make_tuple(field("v", &T::v), field("remote", &T::remote), field("size", &T::size),
                      field("etag", &T::etag), field("chunk", &T::chunk), field("done", &T::done, required));
};

template <>
struct j8::json::Record<j8::device_records::UploadStarted> {
  using T = j8::device_records::UploadStarted;
  static constexpr std::string_view name = "UploadStarted";
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("chunk_size", &T::chunk_size),
                                                  field("done", &T::done, defaulted));
};
