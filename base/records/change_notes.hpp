// The feed of agent status change notes: one note per distinct change text,
// the newest 50 kept, oldest first. The owner holds the feed behind its own
// lock and calls add_changes after comparing two discovery snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace j8::records {

struct ChangeNote {
  std::string id;  // see change_note_id
  std::string text;
  std::string ts;  // RFC 3339 UTC, whole seconds, "Z"
  bool operator==(const ChangeNote&) const = default;
};

inline constexpr std::size_t kMaxChangeNotes = 50;

// The first 8 bytes of SHA-256(text) as a big-endian number, in lowercase
// hexadecimal without leading zeros.
std::string change_note_id(std::string_view text);

// "2024-05-01T12:00:00Z".
std::string rfc3339_seconds(std::chrono::system_clock::time_point t);

class ChangeFeed {
 public:
  // Appends a note per change whose id is not in the feed yet (texts whose
  // digests share their first 8 bytes count as one), then keeps the newest 50.
  void add_changes(std::span<const std::string> texts, std::chrono::system_clock::time_point at);
  const std::deque<ChangeNote>& notes() const noexcept { return notes_; }

 private:
  std::deque<ChangeNote> notes_;
};

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::ChangeNote> {
  using T = j8::records::ChangeNote;
  static constexpr std::string_view name = "ChangeNote";
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("text", &T::text), field("ts", &T::ts));
};
