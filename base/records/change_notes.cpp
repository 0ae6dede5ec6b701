#include "base/records/change_notes.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/crypto/sha256.hpp"

namespace j8::records {

std::string change_note_id(std::string_view text) {
  const auto digest = crypto::sha256(crypto::as_bytes(text));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return fmt::format("{:x}", v);
}

std::string rfc3339_seconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void ChangeFeed::add_changes(std::span<const std::string> texts, std::chrono::system_clock::time_point at) {
  const std::string ts = rfc3339_seconds(at);
  for (const auto& text : texts) {
    std::string id = change_note_id(text);
    const bool known = std::any_of(notes_.begin(), notes_.end(), [&](const ChangeNote& n) { return n.id == id; });
    if (known) continue;
    notes_.push_back({std::move(id), text, ts});
  }
  while (notes_.size() > kMaxChangeNotes) notes_.pop_front();
}

}  // namespace j8::records
