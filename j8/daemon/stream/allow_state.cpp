/*
 * Keeps a time-stamped map of LAN addresses and turns it into the source list sent to the firewall
 * service. note_lan_peer and forget_lan_peer change the map; sync_stream_firewall reads it through
 * sources, checks the bind address, sends the request and records the applied scope, which
 * must_close then consults. Only the ever flag and the last scope go to the file, so after a
 * restart the map is empty until peers are noted again. load has to run first, since save writes
 * nothing without a path. The three mutexes are never held two at a time.
 */
#include "j8/daemon/stream/allow_state.hpp"

#include <chrono>

#include <boost/json.hpp>

#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/stream/host.hpp"
#include "stream-host-svc/policy.hpp"

namespace j8::daemon::stream {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
constexpr std::string_view kFirewallLog = "j8::daemon::stream::firewall";
constexpr std::string_view kNobody = "10.255.255.255";

// An entry exactly 2,592,000 s old stays; one second more drops it. A stored time ahead of now
// gives a negative age and also stays.
void prune(std::map<Ipv4, std::int64_t>& m, std::int64_t now, bool& removed) {
  for (auto it = m.begin(); it != m.end();) {
    if (now - it->second > kAllowMaxAge) {
      it = m.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
}

bj::value firewall_request(const std::vector<std::string>& sources) {
  bj::array list;
  for (const auto& s : sources) list.emplace_back(s);
  return bj::object{{"op", "firewall_allow"}, {"sources", std::move(list)}};
}

}  // namespace

std::int64_t unix_secs_at(std::chrono::system_clock::time_point t) {
  // floor, so that a time just before 1970 is not rounded up to 0 s past it.
  auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::int64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

void StreamAllowState::load(const std::filesystem::path& file) {
  {
    // The path is stored before the read, so a missing or broken file still leaves save a place to
    // write.
    std::lock_guard lock(path_mu_);
    path_ = file;
  }
  try {
    auto text = fs::read_state_file(file);
    if (!text) return;
    auto v = bj::parse(*text);
    const auto& o = v.as_object();
    // Only the JSON boolean true counts, not the string "true" or 1. The flag is never cleared
    // here.
    if (const auto* e = o.if_contains("ever"); e && *e == bj::value(true)) ever_ = true;
    if (const auto* s = o.if_contains("last_scope"); s && s->is_string()) {
      std::lock_guard lock(scope_mu_);
      last_scope_ = std::string(s->get_string());
    }
  } catch (const std::exception&) {
  }
}

void StreamAllowState::save() {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(path_mu_);
    path = path_;
  }
  if (!path) return;
  bj::object o{{"ever", ever_.load()}, {"last_scope", last_scope()}};
  try {
    fs::write_state_file(*path, bj::serialize(o));
  } catch (const std::exception&) {
  }
}

std::vector<Ipv4> StreamAllowState::sources(std::int64_t now) {
  std::lock_guard lock(allowed_mu_);
  bool removed = false;
  prune(allowed_, now, removed);
  std::vector<Ipv4> out;
  for (const auto& [a, _] : allowed_) out.push_back(a);
  return out;
}

std::string StreamAllowState::last_scope() const {
  std::lock_guard lock(scope_mu_);
  return last_scope_;
}

bool StreamAllowState::must_close(std::int64_t now) {
  // With ever set, no sources and last scope "sources" this is true; once a sync has applied
  // "nobody" it turns false, so the closing isn't repeated.
  return ever_.load() && sources(now).empty() && last_scope() != "nobody";
}

void StreamAllowState::set_last_scope(const std::string& scope) {
  {
    std::lock_guard lock(scope_mu_);
    // An unchanged scope skips the file write. The lock's block ends before save, which takes
    // scope_mu_ again through last_scope; holding it there would deadlock.
    if (last_scope_ == scope) return;
    last_scope_ = scope;
  }
  save();
}

bool StreamAllowState::note_lan_peer(Ipv4 address, std::int64_t now) {
  if (!streamhost::in_lan_range(address)) return false;
  // exchange returns the old value, so only the first LAN peer causes a write. It comes before the
  // lock below, keeping file work outside allowed_mu_.
  if (!ever_.exchange(true)) save();
  std::lock_guard lock(allowed_mu_);
  bool changed = false;
  for (auto it = allowed_.begin(); it != allowed_.end();) {
    if (now - std::min(it->second, now) > kAllowMaxAge) {
      it = allowed_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // A known address only gets a new time, which doesn't count as a change, so repeated contact
  // causes no push.
  auto [it, inserted] = allowed_.insert_or_assign(address, now);
  changed = changed || inserted;
  // A 65th address pushes out the one with the oldest time; on equal times the lowest address
  // goes.
  while (allowed_.size() > kAllowMaxPeers) {
    auto oldest = allowed_.begin();
    for (auto i = allowed_.begin(); i != allowed_.end(); ++i) {
      if (i->second < oldest->second) oldest = i;
    }
    allowed_.erase(oldest);
  }
  return changed;
}

bool StreamAllowState::forget_lan_peer(Ipv4 address) {
  if (!streamhost::in_lan_range(address)) return false;
  std::lock_guard lock(allowed_mu_);
  // ever_ stays true, so removing the last address leads to the nobody scope, not back to the
  // untouched rule.
  return allowed_.erase(address) > 0;
}

asio::awaitable<FirewallSyncOutcome> sync_stream_firewall(StreamServices& s) {
  auto& state = *s.allow;
  auto sources = state.sources(unix_now_secs());
  // An empty list has two meanings: if an address was ever learned, the rule is closed to nobody;
  // if not, it is left alone.
  bool nobody = sources.empty() && state.ever();
  if (sources.empty() && !state.ever())
    co_return FirewallSyncOutcome{false, "no roster device address has been learned yet; the firewall rule stays at the local subnet"};
  auto conf = co_await stream_host_conf(s);
  auto it = conf.find("bind_address");
  // No tailnet address is passed, so a blank bind_address ends as an error here and a configured
  // tailnet address is accepted without comparison.
  auto bind = check_stream_bind_address(it == conf.end() ? std::nullopt : std::optional<std::string_view>(it->second), std::nullopt);
  if (auto* e = std::get_if<StreamBindError>(&bind)) co_return FirewallSyncOutcome{false, "firewall not changed: " + e->text()};
  if (std::get<StreamBind>(bind).kind == BindKind::tailnet)
    co_return FirewallSyncOutcome{false, "the stream host is on the tailnet; no LAN firewall rule is managed"};
  std::vector<std::string> list;
  for (auto a : sources) list.push_back(streamhost::format_ipv4(a));
  if (nobody) list = {std::string(kNobody)};
  FirewallSyncOutcome out;
  try {
    auto a = co_await s.broker(firewall_request(list), 30s);
    const auto* bo = a.body.if_object();
    auto text = [&](std::string_view k) -> std::optional<std::string> {
      const auto* v = bo ? bo->if_contains(k) : nullptr;
      if (v && v->is_string()) return std::string(v->get_string());
      return std::nullopt;
    };
    if (a.status == 200) {
      out.applied = true;
      out.note = text("note");
    } else {
      out.note = text("error").value_or("the V8 Edavid Ariz service did not change the firewall");
    }
  } catch (const std::exception& e) {
    out.note = e.what();
  }
  // Recorded only after status 200, so a failed close leaves must_close true and can be tried
  // again.
  if (out.applied) state.set_last_scope(nobody ? "nobody" : "sources");
  co_return out;
}

// The shared_ptr taken by value keeps the services alive while the coroutine is suspended;
// sync_stream_firewall holds just a reference.
asio::awaitable<void> close_stream_firewall_at_start(std::shared_ptr<StreamServices> s) {
  auto out = co_await sync_stream_firewall(*s);
  log::info(kFirewallLog, "Z8 Idadar: stream firewall closed at start (every allowed device is gone): applied={}", out.applied);
}

asio::awaitable<void> stream_firewall_task(std::shared_ptr<StreamServices> s) {
  auto out = co_await sync_stream_firewall(*s);
  if (!out.applied && out.note) log::debug(kFirewallLog, "Z8 Idadar: stream firewall: {}", *out.note);
}

}  // namespace j8::daemon::stream
