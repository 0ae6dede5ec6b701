#include "j8/daemon/audit/chain.hpp"

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"

namespace j8::daemon::audit {

namespace {

constexpr std::size_t kHashTail = 72;  // ,"h":" + 64 hex + "}
constexpr std::uint64_t kTailScan = 262'144;

// The last `max` bytes of a file, or none when it cannot be read (a FIFO in
// its place among them, which is never waited on).
std::optional<std::string> read_tail(const std::filesystem::path& path, std::uint64_t max) {
  try {
    auto file = fs::open_state_file(path);
    if (!file) return std::nullopt;
    const std::uint64_t len = file->size();
    const std::uint64_t start = len > max ? len - max : 0;
    std::string out = file->read_at(start, len - start);
    if (out.size() != len - start) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_lower_hex64(std::string_view s) noexcept {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void append_audit_chain_line(std::string& out, std::string_view json, std::string_view prev, bool include_prev,
                             ChainHash& hash) {
  // The hashed line: the object without its closing brace, "prev" when
  // asked, then the brace. It is hashed in pieces, never put together.
  std::string_view open = json.substr(0, json.empty() ? 0 : json.size() - 1);
  crypto::Blake3Hasher h;
  h.update(prev);
  h.update(open);
  const std::size_t start = out.size();
  out.reserve(start + open.size() + (include_prev ? prev.size() + 10 : 0) + kHashTail + 1);
  out += open;
  if (include_prev) {
    const bool empty_object = open == "{";
    if (!empty_object) out += ',';
    out += "\"prev\":\"";
    out += prev;
    out += '"';
    h.update(std::string_view(out).substr(start + open.size()));
  }
  h.update(std::string_view("}"));
  const crypto::Blake3Digest d = h.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < d.size(); ++i) {
    hash[2 * i] = kHex[d[i] >> 4];
    hash[2 * i + 1] = kHex[d[i] & 0x0F];
  }
  out += ",\"h\":\"";
  out.append(hash.data(), hash.size());
  out += "\"}\n";
}

ChainLine audit_chain_line(std::string_view json, std::string_view prev, bool include_prev) {
  ChainLine out;
  ChainHash hash;
  append_audit_chain_line(out.bytes, json, prev, include_prev, hash);
  out.hash.assign(hash.data(), hash.size());
  return out;
}

std::optional<ChainedLine> parse_chained_line(std::string_view line) {
  const std::size_t n = line.size();
  if (n <= 73) return std::nullopt;
  if (line.substr(n - 2) != "\"}") return std::nullopt;
  if (line.substr(n - kHashTail, 6) != ",\"h\":\"") return std::nullopt;
  std::string_view h = line.substr(n - 66, 64);
  if (!is_lower_hex64(h)) return std::nullopt;
  ChainedLine out;
  out.body.assign(line.substr(0, n - kHashTail));
  out.body += '}';
  // Checked in one pass without building the record (at every start the
  // chain check reads every record of the log). As a parsed object would,
  // the last "prev" stands when there are several.
  std::optional<std::string_view> prev;
  bool prev_is_string = true;
  std::string key_scratch, prev_scratch;
  try {
    json::Reader r(out.body);
    if (r.peek_ws() != '{') return std::nullopt;
    r.enter();
    r.eat();
    bool first = true;
    while (r.next_key(first)) {
      const bool is_prev = r.read_string(key_scratch) == "prev";
      r.colon();
      if (!is_prev) {
        r.skip_value();
      } else if (r.peek_ws() == '"') {
        prev = r.read_string(prev_scratch);
        prev_is_string = true;
      } else {
        r.skip_value();
        prev_is_string = false;
      }
    }
    r.end_map();
    r.leave();
    r.finish();
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
  if (!prev_is_string) return std::nullopt;
  if (prev) {
    if (!is_lower_hex64(*prev)) return std::nullopt;
    out.prev = std::string(*prev);
  }
  out.h.assign(h);
  return out;
}

std::optional<std::string> last_chain_hash(const std::filesystem::path& path) {
  auto tail = read_tail(path, kTailScan);
  if (!tail) return std::nullopt;
  std::string_view s = *tail;
  std::size_t end = s.size();
  for (;;) {
    std::size_t nl = end == 0 ? std::string_view::npos : s.rfind('\n', end - 1);
    std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    if (auto c = parse_chained_line(s.substr(begin, end - begin))) return c->h;
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

bool ends_with_newline(const std::filesystem::path& path) {
  auto tail = read_tail(path, 1);
  if (!tail || tail->empty()) return true;
  return tail->back() == '\n';
}

}  // namespace j8::daemon::audit
