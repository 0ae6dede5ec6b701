// How far the conversation import has read each agent session file: one
// cursor per file (identity, consumed offset, facts gathered so far) and the
// cursors of one agent home. `Accum` is the usage tracker's accumulator of
// the store's kind (Claude Code or Codex); a reader is always told which.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/record.hpp"
#include "base/records/file_identity.hpp"

namespace j8::device_records {

using records::FileIdentity;

template <class Accum>
struct FileCursor {
  FileIdentity identity;
  std::uint64_t offset = 0;  // where the next read begins
  Accum accum{};
  bool operator==(const FileCursor&) const = default;
};

template <class Accum>
struct CursorStore {
  std::unordered_map<std::string, FileCursor<Accum>> files;  // by the file's path
  bool operator==(const CursorStore&) const = default;
};

enum class CursorPlan {
  unchanged,  // take the stored accum over, do not read the file
  resume,     // read on from the stored offset with the stored accum
  restart,    // read from the start with an empty accum
};

// The file is unchanged when all four identity members match. It grew in
// place when device and file number match and it is at least as long as
// both the stored size and the offset; anything else (a replaced or
// truncated file, no cursor) starts over.
CursorPlan plan_cursor(const FileIdentity* stored, std::uint64_t offset, const FileIdentity& now);

template <class Accum>
CursorPlan plan_cursor(const FileCursor<Accum>* stored, const FileIdentity& now) {
  return stored ? plan_cursor(&stored->identity, stored->offset, now) : plan_cursor(nullptr, 0, now);
}

}  // namespace j8::device_records

template <class Accum>
struct j8::json::Record<j8::device_records::FileCursor<Accum>> {
  using T = j8::device_records::FileCursor<Accum>;
  static constexpr std::string_view name = "FileCursor";
  static constexpr auto members =
      std::make_tuple(field("identity", &T::identity), field("offset", &T::offset), field("accum", &T::accum));
};

template <class Accum>
struct j8::json::Record<j8::device_records::CursorStore<Accum>> {
  using T = j8::device_records::CursorStore<Accum>;
  static constexpr std::string_view name = "CursorStore";
  static constexpr auto members = std::make_tuple(field("files", &T::files));
};
