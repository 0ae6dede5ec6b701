#include "base/records/files.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/async/read_in_order.hpp"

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

std::string tree_answer_text(const TreeAnswer& answer) {
  // The other members as the record writes them around an empty list,
  // which the entries then fill. A JSON string holds no bare quote, so the
  // list's key and brackets are found once.
  const std::string shell = json::to_json(TreeAnswer{answer.root, {}, answer.skipped});
  constexpr std::string_view kEmptyList = "\"entries\":[]";
  const std::size_t close = shell.find(kEmptyList) + kEmptyList.size() - 1;
  // About 90 bytes of members and numbers per entry beside its names.
  auto size_of = [&](std::size_t first, std::size_t end) {
    std::size_t n = 0;
    for (std::size_t i = first; i < end; ++i) {
      const auto& e = answer.entries[i];
      n += 96 + e.path.size() + (e.target ? e.target->size() + 12 : 0);
    }
    return n;
  };
  constexpr std::size_t kSlice = 512;
  const std::size_t n = answer.entries.size();
  std::string out;
  out.reserve(shell.size() + size_of(0, n));
  out.append(shell, 0, close);
  auto write_slice = [&](std::size_t i) {
    const std::size_t first = i * kSlice, end = std::min(n, first + kSlice);
    std::string text;
    text.reserve(size_of(first, end));
    json::Writer w(text, false);
    for (std::size_t j = first; j < end; ++j) {
      w.element();
      json::write(w, answer.entries[j]);
    }
    return text;
  };
  auto append_slice = [&](std::size_t i, std::string text) {
    if (i > 0) out += ',';
    out += text;
  };
  async::read_in_order<std::string>((n + kSlice - 1) / kSlice, write_slice, append_slice);
  out.append(shell, close);
  return out;
}

}  // namespace j8::records
