#include "base/records/files.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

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

namespace {

// Where a tree answer's list of entries opens and closes, and where each
// slice of about 64 KiB of its entries begins. A slice begins at a "},{"
// before a "path" member: in valid JSON that is never inside a string (a
// quote there would end the string and a letter follow it), so it is the
// edge between two objects of a list. Wherever this reading of a text is
// wrong, the text is not valid JSON, and the pieces fail to read.
struct EntrySlices {
  std::size_t open = 0, close = 0;
  std::vector<std::size_t> starts;
};

std::optional<EntrySlices> find_entry_slices(std::string_view text) {
  constexpr std::string_view kList = "\"entries\":[";
  constexpr std::string_view kNext = "},{\"path\":";
  constexpr std::size_t kSliceBytes = 64 * 1024;
  const std::size_t key = text.find(kList);
  const std::size_t close = text.rfind(']');
  if (key == std::string_view::npos || close == std::string_view::npos || close < key + kList.size()) return std::nullopt;
  EntrySlices out;
  out.open = key + kList.size() - 1;
  out.close = close;
  const std::size_t first = text.find_first_not_of(" \t\r\n", out.open + 1);
  if (first >= close || text[first] != '{') return std::nullopt;
  out.starts.push_back(first);
  for (std::size_t at = first + kSliceBytes; at < close;) {
    const std::size_t next = text.find(kNext, at);
    if (next == std::string_view::npos || next >= close) break;
    out.starts.push_back(next + 2);
    at = next + 2 + kSliceBytes;
  }
  return out;
}

// One slice's entries: from its first entry to the next slice's, less the
// comma between them.
std::vector<TreeEntry> read_entry_slice(std::string_view text, const EntrySlices& s, std::size_t i) {
  const std::size_t first = s.starts[i];
  const std::size_t end = i + 1 < s.starts.size() ? s.starts[i + 1] : s.close;
  std::string_view piece = text.substr(first, end - first);
  while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r' || piece.back() == '\n'))
    piece.remove_suffix(1);
  if (i + 1 < s.starts.size()) {
    if (piece.empty() || piece.back() != ',') throw j8::Error("the entries are not separated by commas");
    piece.remove_suffix(1);
  }
  std::string list;
  list.reserve(piece.size() + 2);
  list += '[';
  list += piece;
  list += ']';
  std::vector<TreeEntry> entries;
  entries.reserve(piece.size() / 60);
  json::from_json_into(list, entries);
  return entries;
}

}  // namespace

TreeAnswer read_tree_answer(std::string_view text) {
  auto whole = [&] {
    // The daemon writes every entry in 60 bytes or more with its comma.
    TreeAnswer a;
    a.entries.reserve(std::min<std::size_t>(text.size() / 60, kTreeEntryLimit));
    json::from_json_into(text, a);
    return a;
  };
  auto slices = find_entry_slices(text);
  if (!slices || slices->starts.size() < 2) return whole();
  // Whatever does not read as it should is read again whole, so that its
  // failure is the one the plain reader gives.
  try {
    std::string outer;
    outer.reserve(text.size() - (slices->close - slices->open) + 1);
    outer.append(text.substr(0, slices->open + 1));
    outer.append(text.substr(slices->close));
    TreeAnswer a = json::from_json<TreeAnswer>(outer);
    if (!a.entries.empty()) return whole();
    a.entries.reserve(std::min<std::size_t>(text.size() / 60, kTreeEntryLimit));
    auto read = [&](std::size_t i) { return read_entry_slice(text, *slices, i); };
    auto take = [&](std::size_t, std::vector<TreeEntry> entries) {
      std::move(entries.begin(), entries.end(), std::back_inserter(a.entries));
    };
    async::read_in_order<std::vector<TreeEntry>>(slices->starts.size(), read, take);
    return a;
  } catch (const std::exception&) {
    return whole();
  }
}

}  // namespace j8::records
