/*
 * Keeps two in-memory tables of devices and does small jobs on the home service and connect.json.
 * Each table is replaced as a whole under an exclusive lock and read under a shared one, so a
 * reader sees the old list or the new one, not a mixture. AccountRoster also measures its age and
 * stops answering once it is too old. create_account_invite and update_connect_json turn request,
 * read and write errors into failure texts.
 */
#include "remote/net/z8uze/connect_support.hpp"

#include <mutex>
#include <optional>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/client_detail.hpp"

namespace j8::z8uze {

bool ConnectPeers::replace(const std::vector<ConnectPeer>& list, std::chrono::system_clock::time_point time) {
  std::map<std::string, ConnectPeer> next;
  // Built before the lock is taken, so readers wait only for the comparison and the swap. When an
  // id occurs twice the later entry wins.
  for (const auto& p : list) next[p.id] = p;
  std::unique_lock lock(mu_);
  // With equal sizes, looking up each new id is enough to notice a removal: going from {a, b} to
  // {a, c}, the lookup of c fails.
  bool changed = next.size() != peers_.size();
  for (const auto& [id, p] : next) {
    if (changed) break;
    auto it = peers_.find(id);
    changed = it == peers_.end() || it->second.label != p.label || it->second.x_pub != p.x_pub;
  }
  peers_ = std::move(next);
  refreshed_ = true;
  auto now = std::chrono::system_clock::now();
  // A list stamped 200 s ahead is recorded as now; one stamped 400 s ahead keeps its own time.
  refreshed_at_ = (time > now && time - now <= std::chrono::seconds(300)) ? now : time;
  return changed;
}

std::optional<ConnectPeer> ConnectPeers::find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::chrono::system_clock::time_point> ConnectPeers::refreshed_at() const {
  std::shared_lock lock(mu_);
  // Before the first replace the time is only a default value, so nothing is reported.
  if (!refreshed_) return std::nullopt;
  return refreshed_at_;
}

void AccountRoster::replace(std::vector<Entry> entries, std::chrono::steady_clock::time_point at) {
  std::unique_lock lock(mu_);
  table_.clear();
  // std::move is only a cast here; the entry is emptied in the assignment itself, after e.id has
  // picked the slot. A repeated id keeps the later entry.
  for (auto& e : entries) table_[e.id] = std::move(e);
  refreshed_ = at;
}

bool AccountRoster::is_stale(std::chrono::steady_clock::time_point now) const {
  bool stale;
  {
    std::shared_lock lock(mu_);
    // A table that was never filled does not count as stale, but it is empty, so key_for finds
    // nothing in it either. An age of exactly max_age_ is still fresh.
    stale = refreshed_ && now - *refreshed_ > max_age_;
  }
  if (!stale) {
    stale_reported_ = false;
    return false;
  }
  // exchange lets just one of several threads write the warning. The flag is cleared on the next
  // fresh check, so a later stale period is reported again.
  if (!stale_reported_.exchange(true)) {
    log::warn("j8::connect",
              "R8 Aririre: the account's device list could not be refreshed for over {} minutes; new requests and "
              "connections are refused until it can",
              max_age_.count() / 60);
  }
  return true;
}

std::optional<crypto::Key32> AccountRoster::key_for(const std::string& id,
                                                    std::chrono::steady_clock::time_point now) const {
  // is_stale takes the same mutex, so it has to finish before the lock below: one thread must not
  // lock a shared_mutex twice.
  if (is_stale(now)) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second.key;
}

// Method and path are compared exactly, so a query string, a trailing slash or a lower-case method
// is not open.
bool is_open_home_request(std::string_view method, std::string_view path) {
  if (method == "GET") return path == "/healthz" || path == "/v1/devices" || path == "/v1/devices/self";
  if (method == "POST") {
    return path == "/v1/auth/logout" || path == "/v1/auth/refresh" || path == "/v1/devices/self/wg" ||
           path == "/v1/devices/self/leave";
  }
  return false;
}

std::pair<std::optional<std::pair<std::string, std::int64_t>>, std::string> create_account_invite(
    const std::filesystem::path& data_dir, const std::optional<std::string>& name) {
  auto [client, failure] = account::account_client(data_dir);
  if (!client) return {std::nullopt, failure};
  boost::json::object body;
  if (name) body["name"] = *name;
  boost::json::value answer;
  try {
    answer = client->authed_request("POST", "/v1/devices/invite", boost::json::value(std::move(body)));
  } catch (const NetError& e) {
    return {std::nullopt, e.what()};
  }
  auto token = detail::string_member(answer, "token");
  if (!token) return {std::nullopt, "the home service sent no invite token"};
  return {std::make_pair(*token, detail::i64_member(answer, "expires_at")), {}};
}

std::optional<std::string> update_connect_json(const std::filesystem::path& data_dir,
                                               const std::function<void(boost::json::object&)>& change) {
  const auto path = data_dir / "connect.json";
  std::optional<std::string> read;
  try {
    read = fs::read_state_file(path, fs::Links::follow);
  } catch (const std::exception& e) {
    // The innermost cause: the system's error, or why the file was refused.
    return fmt::format("cannot read connect.json: {}", error_messages(e).back());
  }
  // Only an absent file counts as {}. One that exists but is empty fails to parse and is reported.
  std::string text = read.value_or("{}");
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return fmt::format("connect.json is not valid: {}", ec.message());
  auto* obj = value.if_object();
  if (!obj) return std::string("connect.json is not an object");
  // Runs outside the try blocks: an exception from the callback reaches the caller, and the file
  // stays as it was.
  change(*obj);
  try {
    fs::write_state_file(path, json::write_pretty(value));
  } catch (const std::exception& e) {
    return fmt::format("cannot write connect.json: {}", error_chain(e));
  }
  return std::nullopt;
}

std::optional<std::string> set_connect_mode_both(const std::filesystem::path& data_dir) {
  return update_connect_json(data_dir, [](boost::json::object& o) { o["mode"] = "both"; });
}

}  // namespace j8::z8uze
