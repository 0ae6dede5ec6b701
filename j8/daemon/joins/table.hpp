// The daemon's joins in memory: each request of another computer to be
// trusted, from its creation to its end, with its six-digit code, the rate
// limit on creations and the one-use stream pre-authorisations an applied
// join leaves. One table per daemon; every operation takes the table's lock
// for its own short scan only, never across a wait. A restart forgets all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/sync.hpp"
#include "base/records/request_records.hpp"

namespace j8::daemon::joins {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::seconds kJoinLifetime{120};
inline constexpr std::chrono::seconds kCodeWait{60};
inline constexpr std::chrono::seconds kRetention{600};
inline constexpr std::chrono::seconds kRateWindow{600};
inline constexpr std::size_t kJoinsPerWindow = 5;
inline constexpr std::size_t kJoinsKept = 64;
inline constexpr std::size_t kPreauthsKept = 8;
inline constexpr std::uint8_t kWrongCodesToFail = 3;
inline constexpr int kCodeDraws = 64;
inline constexpr std::uint32_t kCodeDrawLimit = 4'294'000'000u;
inline constexpr std::size_t kMaxStableIdChars = 64;
inline constexpr std::size_t kMaxStreamClientIdBytes = 128;

using Trust = records::TrustLevel;
std::string_view trust_name(Trust t) noexcept;

enum class JoinStateKind : std::uint8_t { pending, confirmed, denied, timed_out, expired, cancelled, failed };
struct JoinState {
  JoinStateKind kind = JoinStateKind::pending;
  std::string failure;  // the reason of `failed`
  bool operator==(const JoinState&) const = default;
};
// "approved" for confirmed, else the state's own name.
std::string_view state_name(JoinStateKind k) noexcept;

struct JoinOutcome {
  std::string approver_fingerprint;
  std::vector<std::string> kept;  // scope names
  Trust trust = Trust::ask;
  bool stream_preauthorised = false;
};

// One permit: a wake-up given while nobody waits is kept for the next wait.
class JoinWaiter {
 public:
  void wake() { (void)ch_.try_send(true); }
  boost::asio::awaitable<void> wait() { (void)co_await ch_.receive(); }

 private:
  async::Channel<bool> ch_{1};
};

struct NewJoin {
  std::string node;
  std::string stable_id;
  std::string pubkey;
  std::string label;
  std::optional<std::string> stream_client_id;
  bool caller_is_local = false;
  bool streaming = false;
  Trust trust = Trust::ask;
};

struct JoinSnapshot {
  std::string id;
  JoinState state;
  std::string node;
  std::string stable_id;
  bool caller_is_local = false;
  std::string pubkey;
  std::string label;
  bool streaming = false;
  std::optional<std::string> stream_client_id;
  Trust trust = Trust::ask;
  Instant expires_at;
  std::optional<JoinOutcome> outcome;
  std::optional<std::string> wait_note;
};

struct JoinCreated {
  std::string id;
  std::string code;
  std::optional<std::string> replaced;
  Instant expires_at;
  std::chrono::seconds ttl = kJoinLifetime;
};

struct CodeNotPending {
  JoinState state;
};
struct CodeConfirmed {};
struct CodeWrong {
  int tries_left = 0;
};
struct CodeTooManyWrong {};
struct CodeNotFound {};
struct CodeAlreadyConfirmed {};
using CodeCheck = std::variant<CodeNotPending, CodeConfirmed, CodeWrong, CodeTooManyWrong, CodeNotFound,
                               CodeAlreadyConfirmed>;

// The table's view of time and randomness, so tests can drive both.
struct JoinClock {
  virtual ~JoinClock() = default;
  virtual Instant now() = 0;
};
struct JoinRandom {
  virtual ~JoinRandom() = default;
  // Fills `out`; throws j8::Error with a text when no randomness can be had.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// Six digits from up to 64 draws of four little-endian bytes. Throws ApiError
// internal.
std::string new_join_code(JoinRandom& random);
// bad_request with the failure's text and each of its causes after ": ":
// a new join's label or key that its check refused.
ApiError join_error_text(const std::exception& failure);
// internal "no randomness: <failure>": the system's random source failed
// while a join code or id was made.
ApiError join_error_text_b(const std::exception& failure);

class JoinTable {
 public:
  // The monotonic clock and the system's random generator.
  JoinTable();
  JoinTable(std::shared_ptr<JoinClock> clock, std::shared_ptr<JoinRandom> random);
  ~JoinTable();

  // Throws ApiError (bad_request, conflict, busy, internal).
  JoinCreated create(NewJoin join);
  std::optional<JoinSnapshot> find_own(std::string_view id, std::string_view node, std::string_view stable_id);
  std::optional<JoinSnapshot> get_live(std::string_view id);
  CodeCheck confirm_code(std::string_view id, std::string_view code);
  bool cancel(std::string_view id);
  bool cancel_own(std::string_view id, std::string_view node, std::string_view stable_id);
  bool finish(std::string_view id, JoinState state);
  bool wait_for_code(std::string_view id, std::string note);
  bool is_confirmed(std::string_view id);
  std::shared_ptr<JoinWaiter> waiter(std::string_view id);
  bool set_outcome(std::string_view id, JoinOutcome outcome);
  bool fail_apply(std::string_view id, std::string text);

  bool preauthorise_stream(std::string_view host, std::string_view name, std::chrono::seconds valid_for);
  bool is_preauthorised(std::string_view host, std::string_view name);
  void forget_host(std::string_view host);

  std::size_t size_for_tests();

 private:
  struct Entry;
  struct Preauth {
    std::string host;
    std::string name;
    Instant expires;
  };
  void prune(Instant now);
  Entry* find(std::string_view id);
  bool cancel_entry(Entry* e, Instant now);

  std::shared_ptr<JoinClock> clock_;
  std::shared_ptr<JoinRandom> random_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> joins_;
  std::vector<Instant> created_;
  std::vector<Preauth> preauths_;
};

// The JSON view of a join and its state text. `machine` is already escaped.
struct JoinView {
  std::string json;
  std::string state_text;
};
JoinView join_view(const JoinSnapshot& join, std::string_view machine);

}  // namespace j8::daemon::joins
