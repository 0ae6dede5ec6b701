/*
 * Keeps the newest signed device list this computer can verify and decides what to take from or
 * give to others. Lists arrive from the owner's answer through note_home_contact and from peers
 * through receive_gossip or the gossip client, and they all pass through accept(), which verifies
 * before it changes the cache. On the owner's computer current() and epoch() read the home store
 * instead, and peers' lists are not taken. RosterChanged tells waiting tasks about changes by a
 * generation number, and the event followers at the end sign the home list again and raise it.
 */
#include "j8/daemon/connect/held.hpp"

#include <boost/json/parse.hpp>

#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/async/runtime.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/trust.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kHeldLog = "j8::daemon::connect::held";

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The devices a roster statement's hash covers.
std::vector<device_records::Device> hashed_devices(const device_records::DeviceList& list) {
  std::vector<device_records::Device> out;
  for (const auto& d : list.devices) {
    // Devices of any other status are left out, so they have no part in the list check during
    // verification.
    if (d.status == "approved" || d.status == "revoked") out.push_back(d);
  }
  return out;
}

// The list as it is held: without the statement members it came with.
json::value held_form(json::value list) {
  // The owner's answer carries the statement inside the list object. Without these members, a list
  // from the owner and one from a peer are held in the same form.
  if (auto* o = list.if_object()) {
    o->erase("roster_statement");
    o->erase("roster");
  }
  return list;
}

// A missing statement and an unreadable one look the same to callers.
std::optional<device_records::RosterStatement> statement_of(const json::value* v) {
  if (!v) return std::nullopt;
  try {
    return device_records::read_roster_statement(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The revocations of a list the client can check, pinned; how many were
// new. A failure pins nothing and is not the list's refusal.
std::uint32_t pin_revocations(z8uze::Client& client, const device_records::DeviceList& list) {
  try {
    return client.absorb_revocations(list);
  } catch (const std::exception& e) {
    log::debug(kHeldLog, "Z8 Idadar: the revocations of an older device list were not pinned: {}", e.what());
    return 0;
  }
}

}  // namespace

// Text that is not JSON gives nothing, while JSON that is not an object gives an empty body, which
// receive_gossip treats as a sender at epoch 0.
std::optional<GossipBody> read_gossip_body(std::string_view body) {
  boost::system::error_code ec;
  json::value in = json::parse(body, ec);
  if (ec) return std::nullopt;
  GossipBody out;
  if (const json::object* o = in.if_object()) {
    out.statement = statement_of(o->if_contains("statement"));
    // Kept whatever its type: receive_gossip checks for an object itself, and the mere presence of
    // a list stops it from asking for one.
    if (const auto* list = o->if_contains("list")) out.list = *list;
  }
  return out;
}

std::optional<GossipAnswer> read_gossip_answer(const json::value& answer) {
  const json::object* a = answer.if_object();
  if (!a) return std::nullopt;
  GossipAnswer out;
  if (const auto* st = a->if_contains("statement"); st && !st->is_null()) out.statement = statement_of(st);
  if (const auto* list = a->if_contains("list"); list && list->is_object()) out.list = list->get_object();
  const auto* want = a->if_contains("want");
  // Anything but a literal true, such as 1 or "true", counts as no.
  out.want = want && want->is_bool() && want->get_bool();
  return out;
}

// ---- roster-changed notice ----------------------------------------------

void RosterChanged::raise() {
  std::shared_ptr<async::Event> fired;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    // Waiters hold the old event, and later ones get a fresh one, so an event is set for one
    // generation and needs no reset. It is set after the lock is released, because woken waiters
    // lock mu_ in generation().
    fired = std::exchange(next_, std::make_shared<async::Event>());
  }
  fired->set();
}

std::uint64_t RosterChanged::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

asio::awaitable<bool> RosterChanged::wait(std::uint64_t seen, std::chrono::milliseconds limit) {
  std::shared_ptr<async::Event> event;
  {
    std::lock_guard lock(mu_);
    // The comparison and the copy of the event share one lock, so a raise cannot fall between
    // them: it shows either as a new generation here or as a set event below.
    if (generation_ != seen) co_return true;
    event = next_;
  }
  auto waiting = event->wait();
  // The timeout's result is not needed: the generation tells whether anything changed, even when a
  // raise and the limit come together.
  co_await async::with_timeout(limit, std::move(waiting));
  co_return generation() != seen;
}

// ---- held roster ----------------------------------------------------------

HeldRoster::HeldRoster(std::shared_ptr<direct::OwnerDeviceListCache> cache, HomeGetter home)
    : cache_(std::move(cache)), home_(std::move(home)) {}

bool HeldRoster::is_home() const { return home_ && home_() != nullptr; }

void HeldRoster::note_time(std::int64_t ms) {
  std::int64_t seen = newest_ms_.load();
  // Moves the time forward and not back. A failed exchange reloads seen, so the loop ends once
  // another thread has stored an equal or later time: with 100 stored, 90 changes nothing.
  while (ms > seen && !newest_ms_.compare_exchange_weak(seen, ms)) {
  }
}

// Takes a list in stages: pin revocations, verify, adopt into the client, then replace the cached
// record. A returned text is a refusal. Accepted::replaced obliges the caller to raise the changed
// notice; this method raises it only for newly pinned revocations.
AcceptResult HeldRoster::accept(z8uze::Client& client, json::value list, const device_records::RosterStatement& s) {
  // Must come first, or the held epoch would be read before the saved list is loaded.
  load_once(client);
  auto root = client.pinned_root();
  if (!root) return std::string("no account root is pinned on this device yet");
  const std::uint64_t held_epoch = cache_->held().epoch();

  list = held_form(std::move(list));
  device_records::DeviceList devices;
  try {
    devices = device_records::read_device_list(list);
  } catch (const std::exception& e) {
    return "device list: " + std::string(e.what());
  }
  // An older list still carries the revocations it was signed with: pin
  // them, so that no list a peer keeps gossiping brings such a device back.
  if (s.epoch <= held_epoch && pin_revocations(client, devices) > 0) changed_.raise();
  // An older list has given all it can by now; this is a normal outcome and not a refusal.
  if (s.epoch < held_epoch) return Accepted::unchanged;

  // An equal epoch lowers the floor by one so that a list signed again can still verify: held 5
  // and offered 5 give 4, held 5 and offered 6 give 5. The test for 0 keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t floor = s.epoch == held_epoch && held_epoch > 0 ? held_epoch - 1 : held_epoch;
  auto pins = client.state().pins;
  if (auto e = z8uze::verify_roster_statement_list(s, *root, floor, devices.delegations, hashed_devices(devices),
                                                   pins)) {
    if (e->kind == z8uze::RosterErrorKind::ListMismatch)
      return std::string("the device list does not match the signed statement");
    return e->message();
  }
  // Placed after verification, so an unverified statement cannot push clock() forward.
  note_time(s.ts);

  if (s.epoch == held_epoch) {
    // The same list signed again later: only the statement moves on.
    cache_->update([&s](direct::Held& h) {
      // The record may have moved on since held_epoch was read, so epoch and hash are compared
      // again under its lock. The time must be strictly later, so a replayed statement changes
      // nothing.
      if (!h.statement || h.statement->epoch != s.epoch || h.statement->list_hash != s.list_hash ||
          s.ts <= h.statement->ts)
        return false;
      h.statement = s;
      return true;
    });
    return Accepted::unchanged;
  }

  try {
    // Done before the cache is touched: if it throws, the old list stays held and the same list
    // can be offered again.
    client.adopt_roster(devices, false);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Another caller may have taken an equal or newer list meanwhile; the
  // check and the replace are one step under the record's lock.
  const bool replaced = cache_->update([&](direct::Held& h) {
    // If two peers offer epoch 7 at once, both may get this far, but the second finds 7 already
    // held and ends as unchanged.
    if (h.epoch() >= s.epoch) return false;
    h.list = std::move(list);
    h.statement = s;
    return true;
  });
  return replaced ? Accepted::replaced : Accepted::unchanged;
}

void HeldRoster::note_home_contact(z8uze::Client& client, std::string_view list_answer) {
  load_once(client);
  // The contact counts even when no list came with it.
  cache_->note_owner_contact(unix_ms_now());
  if (list_answer.empty()) return;
  boost::system::error_code ec;
  json::value answer = json::parse(list_answer, ec);
  const json::object* o = ec ? nullptr : answer.if_object();
  auto statement = o ? statement_of(o->if_contains("roster_statement")) : std::nullopt;
  if (!statement) return;
  // The statement was copied out beforehand, as o points into answer and must not be used after
  // this move.
  auto taken = accept(client, std::move(answer), *statement);
  if (auto* why = std::get_if<std::string>(&taken)) {
    log::debug(kHeldLog, "Z8 Idadar: the owner's device list was not cached yet: {}", *why);
  } else if (std::get<Accepted>(taken) == Accepted::replaced) {
    changed_.raise();
  }
}

std::optional<SignedList> HeldRoster::current() {
  if (auto home = home_ ? home_() : nullptr) return j8::home::direct::home_device_list(*home, home->owner_id());
  // A list is of use to a peer only with its statement, so one without the other counts as holding
  // nothing.
  auto held = cache_->held();
  if (!held.list || !held.list->is_object() || !held.statement) return std::nullopt;
  return SignedList{*held.statement, held.list->as_object()};
}

std::uint64_t HeldRoster::epoch() {
  if (auto home = home_ ? home_() : nullptr) return j8::home::direct::home_epoch(*home);
  return cache_->held().epoch();
}

json::object HeldRoster::receive_gossip(z8uze::Client& client, std::string_view body) {
  auto in = read_gossip_body(body);
  if (!in) return json::object{{"error", "bad_request"}};
  const auto& sender = in->statement;
  const std::uint64_t sender_epoch = sender ? sender->epoch : 0;
  const json::value* list = in->list ? &*in->list : nullptr;

  // The answer shows this computer as it was when the request came in.
  auto mine = current();
  bool may_want = true;
  bool ingested = false;
  if (list && list->is_object() && sender && !is_home()) {
    // Verification happens in accept(); a refusal is logged and the sender still gets a normal
    // answer.
    auto taken = accept(client, *list, *sender);
    if (auto* why = std::get_if<std::string>(&taken)) {
      log::warn(kHeldLog, "Z8 Idadar: a peer's device list was refused: {}", *why);
    } else if (std::get<Accepted>(taken) == Accepted::replaced) {
      changed_.raise();
      ingested = true;
      may_want = false;
    }
  }
  // Read after a possible accept, unlike mine, so a list just taken is not asked for again.
  const std::uint64_t now_epoch = epoch();

  json::object out;
  out["statement"] = mine ? device_records::roster_statement_value(mine->first) : json::value(nullptr);
  out["ingested"] = ingested;
  // With 7 here and 5 at the sender the list goes along at once. With equal epochs neither side
  // needs anything.
  if (mine && mine->first.epoch > sender_epoch) out["list"] = mine->second;
  // Asks when the sender is ahead and sent no list. If a list did come and was refused, asking
  // again would only bring it back.
  out["want"] = sender_epoch > now_epoch && may_want && !list && !is_home();
  return out;
}

// The owner's computer uses its system clock. Elsewhere the time is the latest one on record, so
// it stands still between contacts and signed statements, and it is the Unix epoch when nothing is
// known.
std::chrono::system_clock::time_point HeldRoster::clock() const {
  if (is_home()) return std::chrono::system_clock::now();
  std::int64_t ms = newest_ms_.load();
  auto held = cache_->held();
  ms = std::max(ms, held.live_ms);
  if (held.statement) ms = std::max(ms, held.statement->ts);
  if (ms < 1) ms = 0;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

void HeldRoster::load_once(z8uze::Client& client) {
  // Concurrent first callers wait here until the load is done. If it throws, std::call_once lets
  // the next caller try again.
  std::call_once(loaded_, [&] {
    auto root = client.pinned_root();
    auto pins = client.state().pins;
    // The saved list is verified like one from a peer, and a returned text refuses it. The floor
    // is 0 because nothing is held yet to compare with.
    cache_->load([&](const json::value& list, const device_records::RosterStatement& s) -> std::optional<std::string> {
      if (!root) return std::string("no account root is pinned on this device yet");
      device_records::DeviceList devices;
      try {
        devices = device_records::read_device_list(list);
      } catch (const std::exception& e) {
        return "device list: " + std::string(e.what());
      }
      auto copy = pins;
      if (auto e = z8uze::verify_roster_statement_list(s, *root, 0, devices.delegations, hashed_devices(devices), copy))
        return e->message();
      return std::nullopt;
    });
    // Restores the time of the last verified statement, so clock() does not start from zero after
    // a restart.
    if (auto held = cache_->held(); held.statement) note_time(held.statement->ts);
    loaded_flag_ = true;
  });
}

// ---- home store events -----------------------------------------------------

bool changes_device_list(const json::object& event) {
  const auto* kind = event.if_contains("t");
  if (!kind || !kind->is_string()) return false;
  const auto& t = kind->get_string();
  // Other events leave the signed list as it is, so the follower skips them unless it has missed
  // some.
  return t == "device_approved" || t == "device_pending" || t == "device_revoked" || t == "wg_rotated";
}

asio::awaitable<void> watch_home_store_events(std::shared_ptr<j8::home::direct::DirectHome> home,
                                              std::shared_ptr<HeldRoster> held,
                                              std::function<void(const std::string&)> revoked) {
  // The subscription is made while the arguments are evaluated, before the follower first waits.
  // home is copied and not moved, because the same call also reads through it.
  auto follow = follow_home_store_events(home->store().subscribe_events(), home, held, std::move(revoked));
  co_await std::move(follow);
}

asio::awaitable<void> follow_home_store_events(std::shared_ptr<j8::home::EventChannel::Receiver> events,
                                               std::shared_ptr<j8::home::direct::DirectHome> home,
                                               std::shared_ptr<HeldRoster> held,
                                               std::function<void(const std::string&)> revoked) {
  for (;;) {
    json::object event = co_await events->receive();
    // Events dropped while this task was behind may have changed the list:
    // it is signed again from the store as it stands.
    if (events->take_missed() == 0 && !changes_device_list(event)) continue;
    // Signing runs on the blocking pool, and the copied pointer keeps the home alive meanwhile.
    auto sign = [home] { (void)j8::home::direct::sign_home_device_list(*home); };
    co_await async::run_blocking(std::move(sign));
    const auto* t = event.if_contains("t");
    const auto* id = event.if_contains("id");
    // Called after the new list is signed, so the callback runs when the revocation is already in
    // it.
    if (revoked && t && *t == "device_revoked" && id && id->is_string()) revoked(std::string(id->get_string()));
    // Wakes tasks waiting on the notice, such as the gossip loop, which then offers the new
    // statement to peers.
    held->changed().raise();
  }
}

}  // namespace j8::daemon::connect
