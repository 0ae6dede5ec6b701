#include "j8/daemon/machine/codeproxy_rules.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "j8/daemon/machine/log_channels.hpp"

namespace j8::daemon::machine {
namespace {

constexpr std::uint64_t kMaxConfigBytes = 16'384;
constexpr std::size_t kMaxRest = 2'048;
constexpr std::size_t kMaxToken = 4'096;

bool visible(std::string_view v) {
  for (unsigned char c : v) {
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  }
  return true;
}
[[noreturn]] void refuse_path(std::string_view reason) {
  throw ApiError::bad_request(fmt::format("that Z8 Ozez path is not allowed ({})", reason));
}

}  // namespace

std::variant<CodeTarget, std::string> read_code_config(const std::filesystem::path& path, std::uint16_t daemon_port) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return fmt::format("{} does not exist", path.string());
    return fmt::format("cannot inspect {}: {} (os error {})", path.string(), std::strerror(err), err);
  }
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > kMaxConfigBytes) {
    return fmt::format("{} is not a regular file of a sane size", path.string());
  }
  std::optional<std::string> text;
  try {
    text = fs::read_state_file(path, fs::Links::refuse, kMaxConfigBytes);
  } catch (const std::exception& e) {
    return fmt::format("cannot read {}: {}", path.string(), error_chain(e));
  }
  if (!text) return fmt::format("{} does not exist", path.string());
  CodeConfig c;
  try {
    c = json::from_json<CodeConfig>(*text);
  } catch (const std::exception& e) {
    return fmt::format("{} is not valid: {}", path.string(), e.what());
  }
  if (!c.enabled) return std::string("code.json says enabled: false");
  if (c.port < 1024) return fmt::format("port {} is below 1024", c.port);
  if (c.port == kDialPort || c.port == daemon_port) return fmt::format("port {} is j8d's own", c.port);
  std::string_view token = text::trim_ascii(c.token);
  bool plain = !token.empty() && token.size() <= kMaxToken;
  for (unsigned char ch : token) plain = plain && ch >= 0x21 && ch <= 0x7E;
  if (!plain) return std::string("the token in code.json is empty or not a plain token");
  return CodeTarget{c.port, "Bearer " + std::string(token)};
}

CodeTarget load_code_config(const std::filesystem::path& path, std::uint16_t daemon_port) {
  auto r = read_code_config(path, daemon_port);
  if (auto* reason = std::get_if<std::string>(&r)) {
    log::warn(kCodeProxyLog, "Z8 Ozez remote access is not usable: {}", *reason);
    throw ApiError::unavailable(
        "Z8 Ozez is not set up for remote use on this machine (install or repair it from the J8 app)");
  }
  return std::get<CodeTarget>(std::move(r));
}

std::string check_code_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/code/";
  if (path.size() < kPrefix.size() + 1 || path.substr(0, kPrefix.size()) != kPrefix) refuse_path("empty");
  std::string_view rest = path.substr(kPrefix.size() - 1);
  if (rest.size() > kMaxRest) refuse_path("too long");
  for (unsigned char c : rest) {
    if (c < 0x21 || c == 0x5C || c >= 0x7F) refuse_path("control, space, backslash or non-ASCII character");
  }
  std::string low = text::ascii_lowercase(rest);
  for (std::string_view bad : {"%2f", "%5c", "%00", "%2e", "%25"}) {
    if (low.find(bad) != std::string::npos) refuse_path("encoded dot, slash, backslash, NUL or percent");
  }
  std::string_view segs = path.substr(kPrefix.size());
  while (true) {
    auto slash = segs.find('/');
    std::string_view seg = segs.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty() && !last) refuse_path("empty segment");
    if (seg == "." || seg == "..") refuse_path("dot segment");
    if (last) break;
    segs.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

std::set<std::string> connection_tokens(const j8::http::Headers& headers) {
  std::set<std::string> out;
  for (const auto& [name, value] : headers.fields()) {
    if (text::ascii_lowercase(name) != "connection" || !visible(value)) continue;
    std::string_view v = value;
    while (true) {
      auto comma = v.find(',');
      auto piece = text::trim_ascii(v.substr(0, comma));
      if (!piece.empty()) out.insert(text::ascii_lowercase(piece));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool websocket_upgrade_requested(const j8::http::Headers& headers) {
  auto up = headers.get("upgrade");
  if (!up) return false;
  if (!connection_tokens(headers).contains("upgrade")) {
    throw ApiError::bad_request("an Upgrade header needs Connection: Upgrade");
  }
  if (visible(*up) && text::ascii_lowercase(text::trim_ascii(*up)) == "websocket") return true;
  throw ApiError::bad_request("only a WebSocket upgrade is carried to Z8 Ozez");
}

std::optional<std::uint64_t> content_length(const j8::http::Headers& headers) {
  auto v = headers.get("content-length");
  if (!v || !visible(*v)) return std::nullopt;
  std::string_view t = text::trim_ascii(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

j8::http::Headers forward_request_headers(const j8::http::Headers& in, bool is_websocket, std::uint16_t port,
                                          const std::string& authorization) {
  static const std::set<std::string_view> kDropped = {
      "te", "via", "host", "dpop", "cookie", "origin", "expect", "trailer", "upgrade", "cookie2", "referer",
      "forwarded", "x-real-ip", "connection", "keep-alive", "authorization", "x-rewrite-url", "x-original-url",
      "proxy-connection", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};
  auto tokens = connection_tokens(in);
  j8::http::Headers out;
  for (const auto& [name, value] : in.fields()) {
    std::string n = text::ascii_lowercase(name);
    if (kDropped.contains(n) || tokens.contains(n)) continue;
    if (n.starts_with("x-forwarded-") || n.starts_with("sec-fetch-") || n.starts_with("x-j8-") || n.starts_with("cf-"))
      continue;
    out.add(name, value);
  }
  if (is_websocket) {
    out.set("connection", "upgrade");
    out.set("upgrade", "websocket");
  }
  out.set("host", fmt::format("127.0.0.1:{}", port));
  out.set("authorization", authorization);
  return out;
}

j8::http::Headers forward_answer_headers(const j8::http::Headers& in, bool is_websocket, std::uint16_t port) {
  static const std::set<std::string_view> kDropped = {
      "te", "trailer", "upgrade", "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "proxy-authenticate", "proxy-authorization", "location", "set-cookie", "set-cookie2", "content-location"};
  auto tokens = connection_tokens(in);
  j8::http::Headers out;
  for (const auto& [name, value] : in.fields()) {
    std::string n = text::ascii_lowercase(name);
    if (kDropped.contains(n) || tokens.contains(n)) continue;
    out.add(name, value);
  }
  if (auto loc = in.get("location"); loc && visible(*loc)) {
    std::optional<std::string> moved;
    std::string_view v = *loc;
    for (std::string_view origin : {"http://127.0.0.1:", "http://localhost:"}) {
      if (!v.starts_with(origin)) continue;
      std::string_view after = v.substr(origin.size());
      auto slash = after.find('/');
      if (after.substr(0, slash) == std::to_string(port)) {
        moved = "/v1/code/" + std::string(slash == std::string_view::npos ? "" : after.substr(slash + 1));
      }
      v = {};
    }
    if (!v.empty() && v.starts_with("/") && !v.starts_with("//")) moved = "/v1/code" + std::string(v);
    if (moved && visible(*moved)) out.set("location", *moved);
  }
  if (is_websocket) {
    out.set("connection", "upgrade");
    out.set("upgrade", "websocket");
  }
  return out;
}

}  // namespace j8::daemon::machine
