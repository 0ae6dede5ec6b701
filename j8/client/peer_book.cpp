#include "j8/client/peer_book.hpp"

#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "base/fs/data_dir.hpp"
#include "base/fs/state_file.hpp"

namespace j8::client {

namespace {

std::mutex g_book;

std::string now_rfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string text_of(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A prefix that is a non-negative whole number, capped at 32.
std::optional<std::uint8_t> prefix_of(const boost::json::object& o) {
  auto* v = o.if_contains("prefix");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return static_cast<std::uint8_t>(std::min<std::uint64_t>(v->get_uint64(), 32));
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint8_t>(std::min<std::int64_t>(v->get_int64(), 32));
  return std::nullopt;
}

}  // namespace

// The first 16 elements of `lan` count, readable or not; each object with a
// text `ip` becomes an entry, its other members taken when they have the
// right type.
std::optional<Peer> peer_of_info(const boost::json::value& reply, std::string updated_at) {
  auto* o = reply.if_object();
  if (!o) return std::nullopt;
  auto* lan = o->if_contains("lan");
  if (!lan || !lan->is_array()) return std::nullopt;
  Peer p;
  p.os = text_of(*o, "os");
  p.tailnet_ip = text_of(*o, "tailnet_ip");
  std::size_t seen = 0;
  for (const auto& el : lan->get_array()) {
    if (seen++ == device_records::kMaxPeerLanEntries) break;
    auto* e = el.if_object();
    if (!e) continue;
    auto* ip = e->if_contains("ip");
    if (!ip || !ip->is_string()) continue;
    device_records::LanEntry entry;
    entry.ip = std::string(ip->get_string());
    if (auto* m = e->if_contains("mac"); m && m->is_string()) entry.mac = std::string(m->get_string());
    entry.iface = text_of(*e, "iface");
    entry.prefix = prefix_of(*e);
    p.lan.push_back(std::move(entry));
  }
  p.updated_at = std::move(updated_at);
  return p;
}

std::filesystem::path peers_file_path() { return fs::data_dir() / "peers.json"; }

PeerMap read_peers_file(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = fs::read_state_file(path, fs::Links::follow);
  } catch (const std::exception&) {
    // The book is a convenience: one that cannot be read is an empty one.
  }
  if (!text) return {};
  return device_records::peers_or_empty(*text);
}

void remember_peer_in(const std::filesystem::path& path, const std::string& name, const boost::json::value& reply) {
  auto peer = peer_of_info(reply, now_rfc3339());
  if (!peer) return;
  std::lock_guard lock(g_book);
  PeerMap book = read_peers_file(path);
  if (!device_records::put_peer(book, name, std::move(*peer))) return;
  try {
    fs::write_state_file(path, device_records::peers_json(book));
  } catch (const std::exception&) {
    // The book is a convenience; a failed write loses one update.
  }
}

void remember_peer(const std::string& name, const boost::json::value& reply) {
  std::filesystem::path path;
  try {
    path = peers_file_path();
  } catch (const std::exception&) {
    return;
  }
  remember_peer_in(path, name, reply);
}

std::vector<std::string> peer_macs(const Peer& p) {
  std::vector<std::string> out;
  for (const auto& e : p.lan) {
    if (!e.mac) continue;
    if (std::find(out.begin(), out.end(), *e.mac) == out.end()) out.push_back(*e.mac);
  }
  return out;
}

}  // namespace j8::client
