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

}  // namespace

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
  auto peer = device_records::peer_from_info(reply, now_rfc3339());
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
