#include "base/records/files.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/async/read_in_order.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace j8::records {

namespace {

// Reads a list's entries written as append_tree_entry writes them, where no
// name needs an escape. Anything else (other spacing, order or members, an
// escape, a number not in plain digits) makes it give up, and the record
// reader reads the text instead, with its own failures; what this reads,
// the record reader reads alike.
class PlainEntries {
 public:
  explicit PlainEntries(std::string_view list) : p_(list.data()), end_(list.data() + list.size()) {}

  bool read(std::vector<TreeEntry>& out) {
    if (p_ == end_) return true;
    for (;;) {
      TreeEntry& e = out.emplace_back();
      if (!entry(e)) return false;
      if (p_ == end_) return true;
      if (*p_++ != ',') return false;
    }
  }

 private:
  bool entry(TreeEntry& e) {
    std::uint64_t mode = 0;
    if (!(word("{\"path\":") && string(e.path) && word(",\"kind\":") && string(e.kind) && word(",\"size\":") &&
          number(e.size, std::numeric_limits<std::uint64_t>::max()) && word(",\"modified_ns\":") &&
          number(e.modified_ns, std::numeric_limits<std::uint64_t>::max()) && word(",\"mode\":") &&
          number(mode, std::numeric_limits<std::uint32_t>::max())))
      return false;
    e.mode = static_cast<std::uint32_t>(mode);
    if (word("}")) return true;
    return word(",\"target\":") && string(e.target.emplace()) && word("}");
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  bool string(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    const char* close = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
    if (!close) return false;
    bool wide = false;
    for (; p_ != close; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '\\' || c < 0x20) return false;
      wide |= c >= 0x80;
    }
    const std::string_view s(start, static_cast<std::size_t>(close - start));
    ++p_;
    if (wide && !text::is_valid_utf8(s)) return false;
    out.assign(s);
    return true;
  }
  // Plain decimal digits without a leading zero, within `most`.
  bool number(std::uint64_t& v, std::uint64_t most) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      v = 0;
      return p_ == end_ || *p_ < '0' || *p_ > '9';
    }
    // Nineteen digits always fit; only a twentieth can overflow.
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits > 20) return false;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(digits, 19); ++i) x = x * 10 + static_cast<unsigned>(start[i] - '0');
    if (digits == 20 && (__builtin_mul_overflow(x, 10u, &x) ||
                         __builtin_add_overflow(x, static_cast<unsigned>(start[19] - '0'), &x)))
      return false;
    if (x > most) return false;
    v = x;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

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

// One entry as the record writes it, members in their order, without the
// record's per-member work: about half the time.
void append_tree_entry(std::string& out, const TreeEntry& e) {
  using namespace std::string_view_literals;
  out.append("{\"path\":"sv);
  text::append_json_string(out, e.path);
  out.append(",\"kind\":"sv);
  text::append_json_string(out, e.kind);
  out.append(",\"size\":"sv);
  json::append_u64(out, e.size);
  out.append(",\"modified_ns\":"sv);
  json::append_u64(out, e.modified_ns);
  out.append(",\"mode\":"sv);
  json::append_u64(out, e.mode);
  if (e.target) {
    out.append(",\"target\":"sv);
    text::append_json_string(out, *e.target);
  }
  out += '}';
}

namespace {

// The other members as the record writes them around an empty list, and
// where the list closes. A JSON string holds no bare quote, so the list's
// key and brackets are found once.
std::pair<std::string, std::size_t> answer_shell(std::string_view root, std::uint64_t skipped) {
  std::string shell = json::to_json(TreeAnswer{std::string(root), {}, skipped});
  constexpr std::string_view kEmptyList = "\"entries\":[]";
  const std::size_t close = shell.find(kEmptyList) + kEmptyList.size() - 1;
  return {std::move(shell), close};
}

}  // namespace

std::string tree_answer_head(std::string_view root) {
  auto [shell, close] = answer_shell(root, 0);
  shell.resize(close);
  return std::move(shell);
}

void append_tree_answer_tail(std::string& out, std::uint64_t skipped) {
  auto [shell, close] = answer_shell("", skipped);
  out.append(shell, close);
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
  std::vector<TreeEntry> entries;
  entries.reserve(piece.size() / 60);
  if (PlainEntries(piece).read(entries)) return entries;
  entries.clear();
  std::string list;
  list.reserve(piece.size() + 2);
  list += '[';
  list += piece;
  list += ']';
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
  if (!slices) return whole();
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
    if (slices->starts.size() < 2) {
      if (!PlainEntries(text.substr(slices->open + 1, slices->close - slices->open - 1)).read(a.entries))
        return whole();
      return a;
    }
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
