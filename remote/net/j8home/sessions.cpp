// Sessions: issue, refresh with rotation and reuse detection, logout, list.
#include <boost/json.hpp>

#include "base/crypto/constant_time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "remote/net/j8home/ops.hpp"
#include "remote/net/j8home/signing.hpp"
#include "base/sqlite/sqlite.hpp"
#include "remote/net/j8home/token.hpp"

namespace j8::home {

namespace json = boost::json;

bool timestamp_fresh(std::string_view text, std::int64_t now, std::int64_t skew);
std::string signed_request_text(const HomeRequest& r, std::string_view account);
bool seen_before(Txn& t, std::string_view sig);
bool remember_signature(Txn& t, std::string_view sig, std::string_view ts_text);

namespace {

// The sessions table holds this digest, so a refresh secret cannot be read back from it.
std::string secret_digest(std::string_view secret) {
  return crypto::base64url_encode(crypto::sha256(crypto::as_bytes(secret)));
}

// Shared by issue_session and refresh_session, so both answers have the same members. refresh_exp
// comes in as milliseconds and goes out as seconds.
json::object session_answer(Txn& t, std::string_view account, std::string_view device, std::string_view sid,
                            std::string_view refresh_token, std::int64_t refresh_exp, std::string_view status) {
  auto tok = issue_access_token(t.store.token_secret(), account, device, sid, t.now, t.opt.access_ttl_s);
  json::object a;
  a["access_token"] = tok.token;
  a["access_exp"] = tok.expires;
  a["refresh_token"] = refresh_token;
  std::int64_t exp_s = refresh_exp / 1000;
  // Division truncates toward zero; this makes it round down for negative times too: -1500 gives
  // -1, then -2.
  if (refresh_exp % 1000 < 0) --exp_s;
  a["refresh_exp"] = exp_s;
  a["device_status"] = status;
  a["root"] = t.st.root ? json::value(*t.st.root) : json::value(nullptr);
  return a;
}

}  // namespace

// Gives nothing, and writes nothing, when the device is missing or revoked. Any other status gets
// a session, and the answer carries that status as device_status.
std::optional<json::object> issue_session(Txn& t, std::string_view account, std::string_view device) {
  auto row = get_device(t.db(), device);
  if (!row || row->status == "revoked") return std::nullopt;
  // The sid and the secret are base64url, which has no dot, so refresh_session can split the token
  // at its dots.
  std::string sid = crypto::base64url_encode(crypto::random_bytes(12));
  std::string secret = crypto::base64url_encode(crypto::random_bytes(32));
  std::int64_t refresh_exp = t.now + t.opt.refresh_ttl_s * 1000;
  t.db()
      .query("INSERT INTO sessions(sid,device,refresh_hash,created,refresh_exp,last_used) "
             "VALUES(?1,?2,?3,?4,?5,?6)")
      .bind(1, sid)
      .bind(2, device)
      .bind(3, secret_digest(secret))
      .bind(4, t.now)
      .bind(5, refresh_exp)
      .bind(6, t.now)
      .run();
  // Clears sessions that expired over a day ago or are revoked, once they have also been idle for
  // a day. Until then a revoked row lets refresh_session answer session_revoked instead of
  // bad_refresh. The row just inserted has last_used at now, so it stays.
  t.db()
      .query("DELETE FROM sessions WHERE (refresh_exp < ?1 OR revoked=1) AND COALESCE(last_used, created) < ?1")
      .bind(1, t.now - 86'400'000)
      .run();
  json::object detail;
  detail["sid"] = sid;
  audit_append(t, "session_issued", device, t.ip, detail);
  std::string refresh = "j8r1." + std::string(account) + "." + sid + "." + secret;
  return session_answer(t, account, device, sid, refresh, refresh_exp, row->status);
}

// Trades a refresh token for a new one and a new access token. Refusals are returned, not thrown,
// so what was written before them is committed; the revocation after a reused token depends on
// that.
HomeResponse refresh_session(Txn& t, const HomeRequest& r) {
  const std::string& ip = r.peer;
  // The token's form.
  auto body = parse_json(r.body);
  if (!body || !body->is_object()) return home_error(400, "bad_refresh");
  auto* tokv = body->as_object().if_contains("refresh_token");
  if (!tokv || !tokv->is_string()) return home_error(400, "bad_refresh");
  std::string token(tokv->as_string());
  if (token.size() > 256) return home_error(400, "bad_refresh");
  std::vector<std::string> parts;
  // Splits at every dot and keeps empty parts. "j8r1.a.s.x" gives four parts, while a trailing dot
  // gives a fifth, empty one and is refused below.
  for (std::size_t at = 0;;) {
    auto dot = token.find('.', at);
    parts.push_back(token.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.size() != 4 || parts[0] != "j8r1" || parts[1].empty() || parts[2].empty() || parts[3].empty())
    return home_error(400, "bad_refresh");
  const std::string& account = parts[1];
  const std::string& sid = parts[2];
  const std::string& secret = parts[3];
  // Rate per address. A refresh that a device of this account signed
  // counts for that device instead: junk sent from an address the device
  // shares (the owner's daemon reaches its home from 127.0.0.1) cannot use
  // up its refreshes.
  const bool device_signed = r.device && r.timestamp && r.signature && t.st.account && *t.st.account == account &&
                             is_device_key(*r.device) && get_device(t.db(), *r.device) &&
                             verify_ed25519_b64(*r.device, *r.signature, signed_request_text(r, account));
  const std::string rate_key = device_signed ? "refresh:dev:" + *r.device : "refresh:" + ip;
  // The window is one hour. A request without a valid device signature counts against its address.
  if (!t.st.rates->hit(rate_key, t.opt.refreshes_per_ip, 3'600'000, t.now)) return home_error(429, "rate_limited");
  // The account.
  if (!t.st.account || *t.st.account != account) return home_error(404, "not_found");
  // Signed-request headers, time, replay.
  if (!r.device || !r.timestamp || !r.signature) return home_error(401, "unsigned");
  if (!timestamp_fresh(*r.timestamp, t.now, t.opt.clock_skew_ms)) return home_error(401, "stale_timestamp");
  // The signature is stored further down, after it has verified, so junk signatures do not fill
  // the replay record.
  if (seen_before(t, *r.signature)) return home_error(401, "replay");
  // Refresh failures are written at most 6 a minute per device (or
  // address), so nobody can push the real history out of the trail.
  auto failed = [&](std::string_view why) {
    std::optional<std::string> dev;
    if (is_device_key(*r.device)) dev = *r.device;
    if (!allow_audit(t, "rf:" + (dev ? *dev : ip), 6)) return;
    json::object detail;
    detail["why"] = why;
    audit_append(t, "refresh_failed", dev ? std::optional<std::string_view>(*dev) : std::nullopt, ip, detail);
  };
  // Session and device.
  std::string s_device, refresh_hash;
  std::optional<std::string> prev_hash;
  std::int64_t refresh_exp = 0, revoked = 0;
  bool found = false;
  {
    auto q = t.db().query("SELECT device, prev_hash, refresh_hash, refresh_exp, revoked FROM sessions WHERE sid=?1");
    q.bind(1, sid);
    if (q.step()) {
      found = true;
      s_device = q.text(0);
      // May be empty: issue_session sets no prev_hash, and the first refresh fills it.
      prev_hash = q.opt_text(1);
      refresh_hash = q.text(2);
      refresh_exp = q.int64(3);
      revoked = q.int64(4);
    }
  }
  auto row = get_device(t.db(), *r.device);
  if (!found || !row) {
    failed("unknown");
    return home_error(401, "bad_refresh");
  }
  // The device is not revoked and holds the session.
  if (row->status == "revoked" || s_device != *r.device) {
    failed("unknown");
    return home_error(401, "bad_refresh");
  }
  // The signature, checked with the rate above; what it needed is known by now.
  if (!device_signed) {
    failed("bad_signature");
    return home_error(401, "bad_signature");
  }
  // Remember it against replay.
  if (!remember_signature(t, *r.signature, *r.timestamp)) return home_error(401, "replay");
  // The session is not revoked.
  if (revoked != 0) return home_error(401, "session_revoked");
  // Reuse of the previous token ends the session.
  std::string presented = secret_digest(secret);
  // This test must come before the one against refresh_hash, where an old token would merely fail
  // and the session would live on. Say token A was traded for B: prev_hash is A, so showing A
  // again revokes the session. Once B is traded for C, prev_hash is B and A is just a bad_refresh.
  if (prev_hash && crypto::constant_time_equal(std::string_view(*prev_hash), std::string_view(presented))) {
    t.db().query("UPDATE sessions SET revoked=1 WHERE sid=?1").bind(1, sid).run();
    json::object detail;
    detail["sid"] = sid;
    audit_append(t, "refresh_reuse_detected", *r.device, ip, detail);
    t.hub().close_session(sid, "session_revoked");
    return home_error(401, "refresh_reuse_detected");
  }
  // The presented token, not expired.
  if (!crypto::constant_time_equal(std::string_view(refresh_hash), std::string_view(presented)))
    return home_error(401, "bad_refresh");
  // A token is still good in the very millisecond it expires. Expiry does not mark the session
  // revoked.
  if (t.now > refresh_exp) return home_error(401, "refresh_expired");
  // Rotate.
  std::string fresh = crypto::base64url_encode(crypto::random_bytes(32));
  // With sliding_refresh each refresh starts a full lifetime from now; without it the end set at
  // issue stands, however often the device refreshes.
  std::int64_t new_exp = t.opt.sliding_refresh ? t.now + t.opt.refresh_ttl_s * 1000 : refresh_exp;
  // The presented digest moves to prev_hash in the same statement that stores the new one, so the
  // reuse test above always has the token just replaced.
  t.db()
      .query("UPDATE sessions SET prev_hash=?1, refresh_hash=?2, last_used=?3, refresh_exp=?4 WHERE sid=?5")
      .bind(1, presented)
      .bind(2, secret_digest(fresh))
      .bind(3, t.now)
      .bind(4, new_exp)
      .bind(5, sid)
      .run();
  std::string refresh = "j8r1." + account + "." + sid + "." + fresh;
  return home_ok(session_answer(t, account, *r.device, sid, refresh, new_exp, row->status));
}

// Marks the session revoked but keeps the row; a later issue_session clears it once it has been
// idle for a day.
HomeResponse logout(Txn& t, const CallerContext& c) {
  t.db().query("UPDATE sessions SET revoked=1 WHERE sid=?1").bind(1, c.session).run();
  json::object detail;
  detail["sid"] = c.session;
  audit_append(t, "logout", c.device.id, t.ip, detail);
  t.hub().close_session(c.session, "logged_out");
  json::object ok;
  ok["ok"] = true;
  return home_ok(std::move(ok));
}

// The newest 100 sessions of all devices, revoked and expired ones included. The digests are not
// selected. Times are the stored milliseconds, so refresh_exp here is 1000 times the one in
// session_answer.
HomeResponse list_sessions(Txn& t) {
  auto q = t.db().query(
      "SELECT sid,device,created,refresh_exp,revoked,last_used FROM sessions ORDER BY created DESC LIMIT 100");
  json::array list;
  while (q.step()) {
    json::object s;
    s["sid"] = q.text(0);
    s["device"] = q.text(1);
    s["created"] = q.int64(2);
    s["refresh_exp"] = q.int64(3);
    s["revoked"] = q.int64(4);
    if (auto lu = q.opt_int64(5)) s["last_used"] = *lu; else s["last_used"] = nullptr;
    list.push_back(std::move(s));
  }
  json::object out;
  out["sessions"] = std::move(list);
  return home_ok(std::move(out));
}

}  // namespace j8::home
