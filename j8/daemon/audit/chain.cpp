#include "j8/daemon/audit/chain.hpp"

#include <boost/json/parse.hpp>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/state_file.hpp"

namespace j8::daemon::audit {

namespace {

constexpr std::size_t kHashTail = 72;  // ,"h":" + 64 hex + "}
constexpr std::uint64_t kTailScan = 262'144;

std::string chain_hash(std::string_view prev, std::string_view body) {
  crypto::Blake3Hasher h;
  h.update(prev);
  h.update(body);
  auto d = h.finalize();
  return crypto::hex_encode(d);
}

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

ChainLine audit_chain_line(std::string_view json, std::string_view prev, bool include_prev) {
  std::string body(json.substr(0, json.empty() ? 0 : json.size() - 1));
  if (include_prev) {
    if (body != "{") body += ',';
    body += "\"prev\":\"";
    body += prev;
    body += '"';
  }
  body += '}';
  ChainLine out;
  out.hash = chain_hash(prev, body);
  out.bytes.reserve(body.size() + kHashTail + 1);
  out.bytes.append(body, 0, body.size() - 1);
  out.bytes += ",\"h\":\"";
  out.bytes += out.hash;
  out.bytes += "\"}\n";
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
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  if (const boost::json::value* p = v.as_object().if_contains("prev")) {
    if (!p->is_string() || !is_lower_hex64(p->as_string())) return std::nullopt;
    out.prev = std::string(p->as_string());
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
