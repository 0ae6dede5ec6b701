// A file on disk by device, inode, length and modification time, as the
// usage and import scanners keep it in their per-file cursors.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/json/record.hpp"

namespace j8::records {

struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  __int128 mtime_ns = 0;  // nanoseconds since the Unix epoch
  bool operator==(const FileIdentity&) const = default;
};

// From stat(2) (following links): st_dev, st_ino, st_size and st_mtim; a
// modification time before 1970 gives 0. Throws std::system_error.
FileIdentity file_identity(const std::filesystem::path& path);
FileIdentity file_identity(int fd);

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::FileIdentity> {
  using T = j8::records::FileIdentity;
  static constexpr std::string_view name = "FileIdentity";
  static constexpr auto members = std::make_tuple(field("dev", &T::dev), field("ino", &T::ino),
                                                  field("size", &T::size), field("mtime_ns", &T::mtime_ns));
};
