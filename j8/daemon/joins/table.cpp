/*
 * Keeps the joins in memory, from their creation through confirmation to their end, together with
 * the one-use stream preauthorisations, all under one mutex. A join starts pending and leaves that
 * state once; a confirmed one then gets either an outcome or a failure from the apply. Giving the
 * right code only sets a flag and wakes the runner, which claims the join with finish. No timer
 * runs here: overdue joins are ended by prune, which many of the calls run first. join_view turns
 * a snapshot, taken under the lock, into the JSON shown to the asker.
 */
#include "j8/daemon/joins/table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto/constant_time.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/security/approver_keys.hpp"

namespace j8::daemon::joins {

namespace {

struct SteadyClock final : JoinClock {
  Instant now() override { return Clock::now(); }
};
struct SystemRandom final : JoinRandom {
  void fill(std::span<std::uint8_t> out) override { crypto::random_bytes(out); }
};

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Trimmed, trailing dots gone, ASCII letters lowered; other letters kept.
std::string normalize_host(std::string_view host) {
  // Blanks go before the dots, so "Desk.. " becomes "desk".
  std::string_view h = text::trim_white_space(host);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string out(h);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

bool printable_ascii_id(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  // The range from '!' to '~' leaves out the space and control characters. Bytes above 127 fail
  // too, whether char is signed or not.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '!' && c <= '~'; });
}

bool stream_client_id_ok(std::string_view s) {
  if (s.empty() || s.size() > kMaxStreamClientIdBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The approver-key checks of a new join, failing with the check's text.
void check_approver_label(std::string_view label) {
  if (auto bad = security::validate_approver_label(label)) throw Error(*bad);
}
void check_approver_key(std::string_view pubkey) {
  auto parsed = security::parse_public_key(pubkey);
  if (auto* bad = std::get_if<std::string>(&parsed)) throw Error(*bad);
}

}  // namespace

std::string_view trust_name(Trust t) noexcept { return t == Trust::full ? "full" : "ask"; }

// A confirmed join is named "approved" here, for the audit log. join_view words its states itself,
// because it shows such a join as pending until the apply is done.
std::string_view state_name(JoinStateKind k) noexcept {
  switch (k) {
    case JoinStateKind::pending: return "pending";
    case JoinStateKind::confirmed: return "approved";
    case JoinStateKind::denied: return "denied";
    case JoinStateKind::timed_out: return "timed_out";
    case JoinStateKind::expired: return "expired";
    case JoinStateKind::cancelled: return "cancelled";
    case JoinStateKind::failed: return "failed";
  }
  return "failed";
}

// One join; its fields are read and changed under the table's mutex.
struct JoinTable::Entry {
  std::string id;
  JoinState state;
  NewJoin req;
  Instant created;
  std::optional<JoinOutcome> outcome;
  // Set once the join waits for its code. It is shown to the asker and lets the same computer
  // replace the join.
  std::optional<std::string> wait_note;
  std::string code;
  std::optional<Instant> deadline;
  // When the join left pending; retention is counted from here.
  std::optional<Instant> finished;
  // Shared with the runner, which may still be waiting on it after the entry has been erased.
  std::shared_ptr<JoinWaiter> waiter = std::make_shared<JoinWaiter>();
  // The right code was given. The state stays pending until the runner calls finish, so a cancel
  // or expiry can still come first.
  bool confirmed = false;
  std::uint8_t wrong_codes = 0;

  bool pending() const { return state.kind == JoinStateKind::pending; }
  // Copies what readers may see; the code and the count of wrong tries are left out.
  JoinSnapshot snapshot() const {
    JoinSnapshot s;
    s.id = id;
    s.state = state;
    s.node = req.node;
    s.stable_id = req.stable_id;
    s.caller_is_local = req.caller_is_local;
    s.pubkey = req.pubkey;
    s.label = req.label;
    s.streaming = req.streaming;
    s.stream_client_id = req.stream_client_id;
    s.trust = req.trust;
    s.expires_at = created + kJoinLifetime;
    s.outcome = outcome;
    s.wait_note = wait_note;
    return s;
  }
};

// For bad input from the asker; the next function is for a failing random source, which is
// reported as an internal error.
ApiError join_error_text(const std::exception& failure) { return ApiError::bad_request(error_chain(failure)); }

ApiError join_error_text_b(const std::exception& failure) {
  return ApiError::internal(fmt::format("no randomness: {}", failure.what()));
}

std::string new_join_code(JoinRandom& random) {
  for (int i = 0; i < kCodeDraws; ++i) {
    std::uint8_t b[4];
    try {
      random.fill(b);
    } catch (const std::exception& e) {
      throw join_error_text_b(e);
    }
    // Put together byte by byte, so the number does not depend on the machine's byte order.
    std::uint32_t n = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                      std::uint32_t(b[3]) << 24;
    // Draws at or above the limit are thrown away. 2^32 is 4,294,967,296, so without a limit the
    // remainders 0 to 967,295 would come up slightly more often than the rest. An accepted
    // 12,000,042 gives "000042", leading zeros kept.
    if (n < kCodeDrawLimit) return fmt::format("{:06}", n % 1'000'000u);
  }
  throw ApiError::internal("no usable randomness for a join code");
}

JoinTable::JoinTable() : JoinTable(std::make_shared<SteadyClock>(), std::make_shared<SystemRandom>()) {}
JoinTable::JoinTable(std::shared_ptr<JoinClock> clock, std::shared_ptr<JoinRandom> random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

JoinTable::~JoinTable() = default;

// The caller holds mu_. The lifetime is checked before the code's deadline, so a join past both
// ends as expired. Callers read the clock before taking the lock, which means an entry can be
// newer than now; the comparisons ahead of the subtractions cover that.
void JoinTable::prune(Instant now) {
  for (auto& e : joins_) {
    if (e->pending() && e->created <= now && now - e->created >= kJoinLifetime) {
      e->state = {JoinStateKind::expired, {}};
      // The moment the time ran out, not the moment it was noticed, so a late look does not
      // lengthen the retention.
      e->finished = e->created + kJoinLifetime;
    }
  }
  for (auto& e : joins_) {
    if (e->pending() && e->deadline && *e->deadline <= now) {
      e->state = {JoinStateKind::timed_out, {}};
      e->finished = *e->deadline;
    }
  }
  // The creation times are kept apart from the joins, so a join erased early still counts towards
  // the rate limit.
  std::erase_if(created_, [&](Instant t) { return t <= now && now - t >= kRateWindow; });
  std::erase_if(joins_, [&](const std::unique_ptr<Entry>& e) {
    return e->finished && *e->finished <= now && now - *e->finished >= kRetention;
  });
  // Over the limit, the oldest join that is no longer pending goes first, even within its
  // retention. Pending joins are not dropped for space.
  while (joins_.size() > kJoinsKept) {
    auto it = std::find_if(joins_.begin(), joins_.end(), [](const auto& e) { return !e->pending(); });
    if (it == joins_.end()) break;
    joins_.erase(it);
  }
}

// The caller holds mu_, and the pointer is good until the entry is erased. Adding joins does not
// move entries, since the list holds them by unique_ptr.
JoinTable::Entry* JoinTable::find(std::string_view id) {
  for (auto& e : joins_) {
    if (e->id == id) return e.get();
  }
  return nullptr;
}

// Checks the input without the lock, then admits the join under it. Whatever can be refused, and
// both random draws, come before the older join is cancelled, so a failed attempt does not cost
// the computer the join it already has.
JoinCreated JoinTable::create(NewJoin join) {
  std::string label(text::trim_white_space(join.label));
  try {
    check_approver_label(label);
  } catch (const std::exception& e) {
    throw join_error_text(e);
  }
  // A label that escaping would alter is refused, so the prompt shows exactly the label that gets
  // registered.
  if (text::escape_untrusted(label) != label) {
    throw ApiError::bad_request("label contains characters that cannot be shown safely");
  }
  join.label = label;
  if (!printable_ascii_id(join.stable_id, kMaxStableIdChars)) {
    throw ApiError::bad_request(
        fmt::format("stable_id must be 1 to {} printable ASCII characters", kMaxStableIdChars));
  }
  if (join.stream_client_id && !stream_client_id_ok(*join.stream_client_id)) {
    throw ApiError::bad_request(fmt::format("stream_client_id must be 1 to {} characters of A-Z a-z 0-9 . _ -",
                                            kMaxStreamClientIdBytes));
  }
  join.pubkey = std::string(text::trim_white_space(join.pubkey));
  try {
    check_approver_key(join.pubkey);
  } catch (const std::exception& e) {
    throw join_error_text(e);
  }
  if (text::trim_white_space(join.node).empty()) throw ApiError::bad_request("a join needs the creating node");

  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  prune(now);
  Entry* replace = nullptr;
  // The first pending join decides, and the loop stops there, because no second one is admitted
  // beside it. One that waits for its code gives way to a new request from the same node and
  // stable id; otherwise the request is refused.
  for (auto& e : joins_) {
    if (!e->pending()) continue;
    if (e->wait_note && e->req.node == join.node && e->req.stable_id == join.stable_id) {
      replace = e.get();
    } else {
      throw ApiError::conflict("another join is waiting for approval; wait for it to finish");
    }
    break;
  }
  // Joins that were created count, replaced ones included; refused requests do not.
  if (created_.size() >= kJoinsPerWindow) {
    throw ApiError::busy("too many join attempts; try again in a few minutes");
  }
  std::string code = new_join_code(*random_);
  std::string id;
  // Eight random bytes give 16 hex digits. It draws again in the unlikely case that a kept join
  // has the same id.
  do {
    std::uint8_t b[8];
    try {
      random_->fill(b);
    } catch (const std::exception& e) {
      throw join_error_text_b(e);
    }
    id = hex(b);
  } while (find(id) != nullptr);
  JoinCreated out;
  if (replace != nullptr) {
    // Wakes the old join's runner, which then finds its join cancelled and stops.
    cancel_entry(replace, now);
    out.replaced = replace->id;
  }
  created_.push_back(now);
  auto e = std::make_unique<Entry>();
  e->id = id;
  e->req = std::move(join);
  e->created = now;
  e->code = code;
  joins_.push_back(std::move(e));
  out.id = std::move(id);
  out.code = std::move(code);
  out.expires_at = now + kJoinLifetime;
  return out;
}

std::optional<JoinSnapshot> JoinTable::find_own(std::string_view id, std::string_view node,
                                                std::string_view stable_id) {
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  prune(now);
  Entry* e = find(id);
  // A join of somebody else gets the same answer as an unknown id, so the asker cannot learn that
  // it exists.
  if (e == nullptr || e->req.node != node || e->req.stable_id != stable_id) return std::nullopt;
  return e->snapshot();
}

std::optional<JoinSnapshot> JoinTable::get_live(std::string_view id) {
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  prune(now);
  Entry* e = find(id);
  if (e == nullptr) return std::nullopt;
  return e->snapshot();
}

CodeCheck JoinTable::confirm_code(std::string_view id, std::string_view code) {
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  prune(now);
  Entry* e = find(id);
  if (e == nullptr) return CodeNotFound{};
  if (!e->pending()) return CodeNotPending{e->state};
  // Comes before the comparison, so further codes after the right one neither count as wrong nor
  // tell whether they match.
  if (e->confirmed) return CodeAlreadyConfirmed{};
  // Same length: every byte is compared, whatever it holds.
  const bool match = code.size() == e->code.size() && crypto::constant_time_equal(code, e->code);
  if (match) {
    e->confirmed = true;
    e->waiter->wake();
    return CodeConfirmed{};
  }
  ++e->wrong_codes;
  // The join ends at the last permitted wrong code. Before that the caller learns how many tries
  // are left, which is at least 1.
  if (e->wrong_codes >= kWrongCodesToFail) {
    e->state = {JoinStateKind::failed, "too many wrong codes were given on the computer; start the join again"};
    e->finished = now;
    e->waiter->wake();
    return CodeTooManyWrong{};
  }
  return CodeWrong{kWrongCodesToFail - e->wrong_codes};
}

// The caller holds mu_. Null is accepted, so cancel can pass on the result of find. Once the
// runner has claimed the join it is not pending and can no longer be cancelled.
bool JoinTable::cancel_entry(Entry* e, Instant now) {
  if (e == nullptr || !e->pending()) return false;
  e->state = {JoinStateKind::cancelled, {}};
  e->finished = now;
  e->waiter->wake();
  return true;
}

bool JoinTable::cancel(std::string_view id) {
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  prune(now);
  return cancel_entry(find(id), now);
}

bool JoinTable::cancel_own(std::string_view id, std::string_view node, std::string_view stable_id) {
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  prune(now);
  Entry* e = find(id);
  if (e == nullptr || e->req.node != node || e->req.stable_id != stable_id) return false;
  return cancel_entry(e, now);
}

// The single step out of pending for the runner; its result tells whether the runner or an earlier
// end won. Pruning first keeps an overdue join from being confirmed. The waiter is not woken, as
// the runner itself is the caller.
bool JoinTable::finish(std::string_view id, JoinState state) {
  if (state.kind == JoinStateKind::pending) return false;
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  prune(now);
  Entry* e = find(id);
  if (e == nullptr || !e->pending()) return false;
  e->state = std::move(state);
  e->finished = now;
  return true;
}

bool JoinTable::wait_for_code(std::string_view id, std::string note) {
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  Entry* e = find(id);
  if (e == nullptr || !e->pending()) return false;
  e->wait_note = std::move(note);
  // The limit for the code runs from now, not from creation, and the join's lifetime goes on
  // beside it.
  e->deadline = now + kCodeWait;
  return true;
}

bool JoinTable::is_confirmed(std::string_view id) {
  std::lock_guard lock(mu_);
  Entry* e = find(id);
  // Says nothing about the state: it stays true after the join has ended, so the runner still has
  // to win finish.
  return e != nullptr && e->confirmed;
}

std::shared_ptr<JoinWaiter> JoinTable::waiter(std::string_view id) {
  std::lock_guard lock(mu_);
  Entry* e = find(id);
  return e == nullptr ? nullptr : e->waiter;
}

bool JoinTable::set_outcome(std::string_view id, JoinOutcome outcome) {
  std::lock_guard lock(mu_);
  Entry* e = find(id);
  // Takes one outcome, and only for a claimed join that has not failed. fail_apply has the same
  // condition, so whichever of the two comes first stands.
  if (e == nullptr || e->state.kind != JoinStateKind::confirmed || e->outcome) return false;
  e->outcome = std::move(outcome);
  return true;
}

bool JoinTable::fail_apply(std::string_view id, std::string text) {
  std::lock_guard lock(mu_);
  Entry* e = find(id);
  if (e == nullptr || e->state.kind != JoinStateKind::confirmed || e->outcome) return false;
  // finished keeps the time of the claim, so retention is not extended by the apply.
  e->state = {JoinStateKind::failed, std::move(text)};
  return true;
}

bool JoinTable::preauthorise_stream(std::string_view host, std::string_view name, std::chrono::seconds valid_for) {
  if (name.empty()) return false;
  std::string h = normalize_host(host);
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  // A host has one preauthorisation at a time: a new one replaces the old, whatever its name.
  // Expired ones go too, before the size is checked and the oldest is dropped to make room.
  std::erase_if(preauths_, [&](const Preauth& p) { return p.expires <= now || p.host == h; });
  if (preauths_.size() >= kPreauthsKept) preauths_.erase(preauths_.begin());
  preauths_.push_back({std::move(h), std::string(name), now + valid_for});
  return true;
}

// Asking uses it up: a match is erased, so a second call with the same host and name returns
// false. Host names are compared after normalising, the client's name without regard to ASCII
// case.
bool JoinTable::is_preauthorised(std::string_view host, std::string_view name) {
  std::string h = normalize_host(host);
  const Instant now = clock_->now();
  std::lock_guard lock(mu_);
  std::erase_if(preauths_, [&](const Preauth& p) { return p.expires <= now; });
  auto it = std::find_if(preauths_.begin(), preauths_.end(),
                         [&](const Preauth& p) { return p.host == h && text::ascii_iequals(p.name, name); });
  if (it == preauths_.end()) return false;
  preauths_.erase(it);
  return true;
}

// Used by the rollback of a join, so that a stream cannot start on the strength of a join that was
// taken back.
void JoinTable::forget_host(std::string_view host) {
  std::string h = normalize_host(host);
  std::lock_guard lock(mu_);
  std::erase_if(preauths_, [&](const Preauth& p) { return p.host == h; });
}

std::size_t JoinTable::size_for_tests() {
  std::lock_guard lock(mu_);
  return joins_.size();
}

JoinView join_view(const JoinSnapshot& join, std::string_view machine) {
  std::string state_text;
  std::optional<std::string> message;
  // Confirmed alone means the apply is still running or about to. The asker sees "approved", with
  // its result, once the outcome has been stored.
  const bool applied = join.state.kind == JoinStateKind::confirmed && join.outcome;
  switch (join.state.kind) {
    case JoinStateKind::pending:
      state_text = "pending";
      // None until the join waits for its code; the message key is then left out of the JSON.
      message = join.wait_note;
      break;
    case JoinStateKind::confirmed: state_text = applied ? "approved" : "pending"; break;
    case JoinStateKind::denied:
      state_text = "denied";
      message = fmt::format("the person at {} cancelled, or sign-in failed", machine);
      break;
    case JoinStateKind::timed_out:
      state_text = "timed_out";
      message = fmt::format("nobody could confirm at {}", machine);
      break;
    case JoinStateKind::expired:
      state_text = "expired";
      message = fmt::format("this join ran out of time after {} minutes; start again",
                            kJoinLifetime.count() / 60);
      break;
    case JoinStateKind::cancelled:
      state_text = "cancelled";
      message = "the join was cancelled";
      break;
    case JoinStateKind::failed:
      state_text = "failed";
      message = join.state.failure;
      break;
  }
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("id");
  w.string(join.id);
  w.key("state");
  w.string(state_text);
  if (message) {
    w.key("message");
    w.string(*message);
  }
  if (applied) {
    const JoinOutcome& o = *join.outcome;
    w.key("result");
    w.begin_object();
    w.key("approver_fingerprint");
    w.string(o.approver_fingerprint);
    w.key("trust");
    w.string(trust_name(o.trust));
    w.key("stream_preauthorised");
    w.boolean(o.stream_preauthorised);
    w.key("kept");
    w.begin_array();
    for (const auto& k : o.kept) {
      w.element();
      w.string(k);
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
  // The writer fills out by reference, so it is moved away only after the last end_object. The
  // state goes along separately, sparing the caller from reading it back out of the JSON.
  return {std::move(out), std::move(state_text)};
}

}  // namespace j8::daemon::joins
