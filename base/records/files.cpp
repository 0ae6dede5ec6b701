#include "base/records/files.hpp"

#include <chrono>

#include <fmt/format.h>

namespace j8::records {

std::string file_etag(std::uint64_t size, std::uint64_t modified_ns) {
  return fmt::format("\"{}-{:x}\"", size, modified_ns);
}

std::optional<std::string> modified_text(std::int64_t seconds) {
  using namespace std::chrono;
  if (seconds < 0) return std::nullopt;
  // Beyond year 9999 RFC 3339 has no form.
  if (seconds > 253402300799) return std::nullopt;
  sys_seconds t{std::chrono::seconds(seconds)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

ChunkRuns chunk_runs(std::span<const std::uint8_t> map) {
  ChunkRuns runs;
  std::uint64_t i = 0;
  while (i < map.size()) {
    if (!map[i]) {
      ++i;
      continue;
    }
    std::uint64_t start = i;
    while (i < map.size() && map[i]) ++i;
    runs.emplace_back(start, i);
  }
  return runs;
}

std::uint64_t chunk_bytes(std::span<const std::uint8_t> map, std::uint64_t size, std::uint64_t chunk_size) {
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < map.size(); ++i) {
    if (!map[i]) continue;
    unsigned __int128 off = static_cast<unsigned __int128>(i) * chunk_size;
    if (off >= size) continue;
    total += std::min<std::uint64_t>(chunk_size, size - static_cast<std::uint64_t>(off));
  }
  return total;
}

}  // namespace j8::records
