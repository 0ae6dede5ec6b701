// Signed-request authentication: bearer token, lock-out, timestamp, replay,
// device, session and signature, in that order.
#include <cmath>
#include <cstdlib>

#include <boost/json.hpp>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "remote/net/j8home/ops.hpp"
#include "remote/net/j8home/signing.hpp"
#include "base/sqlite/sqlite.hpp"
#include "remote/net/j8home/token.hpp"

namespace j8::home {

namespace json = boost::json;

namespace {

}  // namespace

// Milliseconds of an x-j8-ts text: a finite decimal number after trimming.
std::optional<double> parse_timestamp(std::string_view text) {
  text = text::trim_ascii(text);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  std::string s(text);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool timestamp_fresh(std::string_view text, std::int64_t now, std::int64_t skew) {
  auto ts = parse_timestamp(text);
  return ts && std::fabs(static_cast<double>(now) - *ts) <= static_cast<double>(skew);
}

std::string signed_request_text(const HomeRequest& r, std::string_view account) {
  // Most signed requests are reads, without a body: its digest is known.
  static const std::string kEmptyDigest = crypto::hex_encode(crypto::sha256(crypto::ByteView()));
  const std::string digest = r.body.empty() ? std::string() : crypto::hex_encode(crypto::sha256(crypto::as_bytes(r.body)));
  return format_signed_statement(r.method, r.target, r.timestamp ? std::string_view(*r.timestamp) : std::string_view(),
                                 r.body.empty() ? std::string_view(kEmptyDigest) : std::string_view(digest), account);
}

namespace {

// A replay record lives for three skew periods after the later of its
// acceptance and its own time stamp, so a copy is refused for as long as
// its time stamp could still pass, also after a restart.
std::int64_t replay_keep_from(std::int64_t now, std::string_view ts_text) {
  if (auto ts = parse_timestamp(ts_text); ts && *ts > static_cast<double>(now) && *ts < 9e18)
    return static_cast<std::int64_t>(*ts);
  return now;
}

}  // namespace

bool seen_before(Txn& t, std::string_view sig) {
  if (t.store.seen_before(sig)) return true;
  auto q = t.db().query("SELECT COUNT(*) FROM seen WHERE sig=?1");
  q.bind(1, sig);
  return q.step() && q.int64(0) > 0;
}

bool remember_signature(Txn& t, std::string_view sig, std::string_view ts_text) {
  const std::int64_t keep_from = replay_keep_from(t.now, ts_text);
  insert_seen(t.db(), sig, keep_from);
  // False: a read answered from memory took the same signature meanwhile.
  return t.store.remember_seen(t, sig, keep_from);
}

namespace {

bool has_bearer(const HomeRequest& r) {
  return r.authorization && r.authorization->size() >= 7 && r.authorization->compare(0, 7, "Bearer ") == 0;
}

}  // namespace

AuthPrecheck precheck_request(const crypto::Key32& secret, const HomeRequest& r, std::int64_t now,
                              VerifiedTokens* tokens) {
  AuthPrecheck pre;
  pre.now = now;
  if (!has_bearer(r)) return pre;
  const std::string_view token = std::string_view(*r.authorization).substr(7);
  pre.claims = tokens ? tokens->verify(secret, token, now) : verify_access_token(secret, token, now);
  if (!pre.claims || !r.device || !r.timestamp || !r.signature || *r.device != pre.claims->d) return pre;
  // The dispatcher drops the body of a GET or HEAD before it authenticates.
  if ((r.method == "GET" || r.method == "HEAD") && !r.body.empty()) {
    HomeRequest bodiless = r;
    bodiless.body.clear();
    pre.signature_ok = verify_ed25519_b64(*r.device, *r.signature, signed_request_text(bodiless, pre.claims->a));
  } else {
    pre.signature_ok = verify_ed25519_b64(*r.device, *r.signature, signed_request_text(r, pre.claims->a));
  }
  return pre;
}

std::variant<CallerContext, HomeResponse> authenticate(Txn& t, const HomeRequest& r, const AuthPrecheck* pre) {
  const auto& o = t.opt;
  const std::string& ip = r.peer;
  if (pre && pre->now != t.now) pre = nullptr;
  // The token.
  if (!has_bearer(r)) return home_error(401, "missing_token");
  auto claims = pre ? pre->claims
                    : verify_access_token(t.store.token_secret(), std::string_view(*r.authorization).substr(7), t.now);
  if (!claims) return home_error(401, "bad_token");
  // Lock-out, before any SQL. A request that the token's own device
  // signed counts its failures for that device, apart from the address's
  // anonymous ones: junk sent from an address the device shares (the
  // owner's daemon reaches its home from 127.0.0.1) cannot lock it out.
  const bool device_signed =
      pre ? pre->signature_ok
          : r.device && r.timestamp && r.signature && *r.device == claims->d &&
                verify_ed25519_b64(*r.device, *r.signature, signed_request_text(r, claims->a));
  const std::string failures_key = device_signed ? "bad:dev:" + *r.device : "bad:" + ip;
  if (t.st.rates->over(failures_key, o.failures_per_ip, t.now)) return home_error(429, "too_many_failures");

  auto refuse = [&](std::uint16_t status, std::string_view code, bool audit) -> HomeResponse {
    if (audit) {
      std::optional<std::string> device;
      if (r.device && is_device_key(*r.device)) device = *r.device;
      std::string key = "af:" + (device ? *device : ip);
      if (allow_audit(t, key, 6)) {
        json::object detail;
        detail["code"] = code;
        audit_append(t, "auth_failed", device ? std::optional<std::string_view>(*device) : std::nullopt, ip,
                     detail);
      }
    }
    if (status == 401) t.st.rates->hit(failures_key, o.failures_per_ip, 600'000, t.now);
    return home_error(status, code);
  };

  // The account.
  if (!t.st.account) return home_error(404, "not_found");
  if (claims->a.empty() || claims->a.size() > 64) return refuse(401, "bad_account", false);
  if (claims->a != *t.st.account) return home_error(404, "not_found");
  // Signed-request headers.
  if (!r.device || !r.timestamp || !r.signature) return refuse(401, "unsigned", true);
  // Time stamp.
  if (!timestamp_fresh(*r.timestamp, t.now, o.clock_skew_ms)) return refuse(401, "stale_timestamp", true);
  // Token bound to the device.
  if (*r.device != claims->d) return refuse(401, "token_not_bound_to_device", true);
  // Replay.
  if (seen_before(t, *r.signature)) return refuse(401, "replay", true);
  // Device.
  auto row = get_device(t.db(), *r.device);
  if (!row || row->status == "revoked") return refuse(403, "unknown_or_revoked_device", true);
  // Session.
  {
    auto q = t.db().query("SELECT revoked, device FROM sessions WHERE sid=?1");
    q.bind(1, claims->s);
    if (!q.step() || q.int64(0) != 0 || q.text(1) != *r.device) return refuse(401, "session_revoked", true);
  }
  // Signature: checked with the lock-out over claims->a, which the account
  // check found to be this account.
  if (!device_signed) return refuse(401, "bad_signature", true);
  // Remember it against replay.
  if (!remember_signature(t, *r.signature, *r.timestamp)) return refuse(401, "replay", true);
  // Records past their window can no longer match a fresh request, so the
  // sweep runs at most once a second rather than in every request's commit.
  if (t.now >= t.store.next_seen_sweep.load()) {
    const std::int64_t cutoff = t.now - 3 * o.clock_skew_ms;
    t.db().query("DELETE FROM seen WHERE ts < ?1").bind(1, cutoff).run();
    t.store.sweep_seen(cutoff);
    t.store.next_seen_sweep.store(t.now + 1000);
  }
  // Per-device rate.
  if (!t.st.rates->hit("dev:" + *r.device, o.device_requests_per_min, 60'000, t.now))
    return home_error(429, "rate_limited");
  // Expiry sweep.
  expire_pending(t);
  auto again = get_device(t.db(), *r.device);
  if (!again) return home_error(403, "pending_expired");
  return CallerContext{std::move(*again), claims->s};
}

// The steps of authenticate and dispatch for a signed GET /v1/devices that
// passes them, against the view: each check that would refuse, audit or
// change anything leaves the request to the transaction instead.
std::optional<HomeResponse> HomeStore::answer_from_memory(const HomeRequest& r, const AuthPrecheck& pre,
                                                          std::function<void(bool)> recorded, Later later) {
  try {
    std::string_view target = r.target;
    if (r.method != "GET" || target.substr(0, target.find('?')) != "/v1/devices") return std::nullopt;
    // A good signature means a bearer token, its claims, the three signed
    // headers and the token's own device.
    if (!pre.claims || !pre.signature_ok || pre.now == 0) return std::nullopt;
    const std::int64_t now = pre.now;
    const HomeOptions& o = options_;
    // The sweep of old records is the transaction's: one read takes it
    // there (another, a second later, if that one never got to it). The
    // records it drops are refused for their time stamps anyway.
    if (now >= next_seen_sweep.load()) {
      std::int64_t taken = sweep_taken_until.load();
      if (now >= taken && sweep_taken_until.compare_exchange_strong(taken, now + 1000)) return std::nullopt;
    }
    const Claims& claims = *pre.claims;
    const std::string& device = *r.device;
    const std::string& sig = *r.signature;
    // The limiter keys are written in this thread's room, kept from read to read.
    thread_local std::string rate_key;
    rate_key.assign("bad:dev:").append(device);
    if (state_.rates->over(rate_key, o.failures_per_ip, now)) return std::nullopt;
    if (claims.a.empty() || claims.a.size() > 64) return std::nullopt;
    if (!timestamp_fresh(*r.timestamp, now, o.clock_skew_ms)) return std::nullopt;
    const std::int64_t keep_from = replay_keep_from(now, *r.timestamp);
    const SeenSignatures::Key seen_key = SeenSignatures::key_of(sig);
    HomeResponse answer;
    {
      std::lock_guard m(mem_mu_);
      if (!view_ || now > view_->holds_until) return std::nullopt;
      const ReadView& v = *view_;
      if (!v.account || claims.a != *v.account) return std::nullopt;
      if (seen_.contains(seen_key)) return std::nullopt;
      auto status = v.device_status.find(device);
      if (status == v.device_status.end() || status->second != "approved") return std::nullopt;
      auto session = v.live_sessions.find(claims.s);
      if (session == v.live_sessions.end() || session->second != device) return std::nullopt;
      auto list = v.lists.find(device);
      if (list == v.lists.end()) return std::nullopt;
      answer.written = list->second.text;
      answer.written_file = list->second.file;
      seen_.add(seen_key, keep_from);
      seen_writes_.push_back({sig, keep_from, std::move(recorded), std::move(later)});
    }
    rate_key.assign("dev:").append(device);
    if (!state_.rates->hit(rate_key, o.device_requests_per_min, 60'000, now)) answer = home_error(429, "rate_limited");
    // The record is written here, with any others waiting, unless another
    // caller is writing: then that one writes it next.
    write_seen(true);
    return answer;
  } catch (const std::exception& e) {
    J8_LOG_WARN("j8home", "a read of the account server failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace j8::home
