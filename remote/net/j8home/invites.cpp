// Invites: creation by an approved device and redemption by a new one.
#include <cmath>

#include <boost/json.hpp>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "remote/net/j8home/ops.hpp"
#include "remote/net/j8home/signing.hpp"
#include "base/sqlite/sqlite.hpp"

namespace j8::home {

namespace json = boost::json;

namespace {

// Accepts the base64url letters. An empty string passes, so parse_invite_token tests the lengths
// itself.
bool token_alphabet(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Uses the error_code overload, so bad input gives nullopt instead of an exception. Empty text is
// not JSON either, which is why create_invite tests for an empty body first.
std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// Checks the form alone and gives back the account part; whether the invite exists is for
// redeem_invite to find out. There must be exactly two dots: in "j8i1.abc.SECRET" d1 is 4 and d2
// is 8, so the account is the 3 characters from 5.
std::optional<std::string> parse_invite_token(std::string_view token) {
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view prefix = token.substr(0, d1);
  std::string_view account = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view secret = token.substr(d2 + 1);
  if (prefix != "j8i1") return std::nullopt;
  if (account.empty() || account.size() > 64 || !token_alphabet(account)) return std::nullopt;
  if (secret.size() != 32 || !token_alphabet(secret)) return std::nullopt;
  return std::string(account);
}

std::string invite_hash(std::string_view token) { return token_hash(token); }

// The key is also part of the signed text, so a signature made for one device key or one invite
// does not verify for another.
bool verify_join_signature(std::string_view ed_pub, std::string_view hash, std::int64_t ts, std::string_view sig) {
  return verify_ed25519_b64(ed_pub, sig, join_text(hash, ed_pub, ts));
}

// The body is optional, and JSON other than an object counts as no members. t.st.account must be
// set, since the token is built from it. The token leaves in the answer; the table gets its hash.
HomeResponse create_invite(Txn& t, const CallerContext& c, std::string_view body, std::string_view) {
  json::object members;
  if (!body.empty()) {
    auto v = parse_json(body);
    if (!v) return home_error(400, "bad_json");
    if (v->is_object()) members = v->as_object();
  }
  std::optional<std::string> hint;
  if (auto* name = members.if_contains("name"); name && !name->is_null()) {
    // 256 bytes is room for the 64 characters valid_device_name allows, at four UTF-8 bytes each.
    if (!name->is_string() || name->as_string().size() > 256 || !valid_device_name(name->as_string()))
      return home_error(400, "bad_name");
    hint = std::string(name->as_string());
  }
  // Drops rows older than two hours, used or not. The hourly count below looks back one hour, so
  // this cannot lower it.
  t.db().query("DELETE FROM invites WHERE created < ?1").bind(1, t.now - 7'200'000).run();
  auto count = [&](const char* sql, std::int64_t p) {
    auto q = t.db().query(sql);
    q.bind(1, p);
    return q.step() ? q.int64(0) : 0;
  };
  std::int64_t live = count("SELECT COUNT(*) FROM invites WHERE used=0 AND expires>?1", t.now);
  std::int64_t recent = count("SELECT COUNT(*) FROM invites WHERE created>?1", t.now - 3'600'000);
  if (live >= t.opt.max_live_invites) return home_error(429, "too_many_live_invites");
  if (recent >= t.opt.max_invites_per_hour) return home_error(429, "invite_rate_limited");
  std::int64_t lifetime = t.opt.invite_ttl_ms;
  // A ttl_s out of range or of another type is ignored, not refused: the default lifetime stays. A
  // caller can shorten an invite but not lengthen it; 600 gives 600,000 ms.
  if (auto* ttl = members.if_contains("ttl_s"); ttl && ttl->is_int64()) {
    std::int64_t s = ttl->as_int64();
    if (s >= 1 && s <= t.opt.invite_ttl_ms / 1000) lifetime = s * 1000;
  }
  // 24 random bytes encode to exactly 32 characters, the secret length parse_invite_token demands;
  // change both together.
  std::string secret = crypto::base64url_encode(crypto::random_bytes(24));
  std::string token = "j8i1." + *t.st.account + "." + secret;
  std::string hash = invite_hash(token);
  t.db()
      .query("INSERT INTO invites(hash,creator,created,expires,hint) VALUES(?1,?2,?3,?4,?5)")
      .bind(1, hash)
      .bind(2, c.device.id)
      .bind(3, t.now)
      .bind(4, t.now + lifetime)
      .bind(5, hint)
      .run();
  json::object detail;
  detail["expires"] = t.now + lifetime;
  detail["hint"] = hint ? json::value(*hint) : json::value(nullptr);
  audit_append(t, "invite_created", c.device.id, t.ip, detail);
  json::object out;
  out["token"] = token;
  out["expires_at"] = t.now + lifetime;
  // In seconds, while expires_at is in Unix milliseconds.
  out["expires_in"] = lifetime / 1000;
  return home_ok(std::move(out), 201);
}

// A redeemed invite is left alone. Deleting the row also takes it out of the hourly count in
// create_invite.
bool withdraw_invite(Txn& t, std::string_view token) {
  int gone = t.db().query("DELETE FROM invites WHERE hash=?1 AND used=0").bind(1, invite_hash(token)).run();
  if (gone > 0) t.changed();
  return gone > 0;
}

// Opens its own transaction, with no client address. The inner call needs home:: because this
// member hides the free function of the same name.
bool HomeStore::withdraw_invite(std::string_view token) {
  try {
    return transact(unix_millis_now(), "", [&](Txn& t) { return home::withdraw_invite(t, token); });
  } catch (const sql::SqlError& e) {
    throw HomeError::database(e.what());
  }
}

// Cheap checks of form come first, then the signature, then the table. A malformed token, another
// account and an unknown, used or expired invite all get the same 404, so the answer does not tell
// which it was.
HomeResponse redeem_invite(Txn& t, const HomeRequest& r) {
  const std::string& ip = r.peer;
  // Counted before the body is read, so malformed requests use up the address's allowance too.
  if (!t.st.rates->hit("redeem:" + ip, t.opt.redeems_per_ip, 600'000, t.now)) return home_error(429, "rate_limited");
  auto body = parse_json(r.body);
  if (!body) return home_error(400, "bad_json");
  static const json::object kEmpty;
  // A body that is JSON but no object ends as invite_invalid below, for want of a token. The empty
  // object is static because o is a reference to it.
  const json::object& o = body->is_object() ? body->as_object() : kEmpty;
  auto* tok = o.if_contains("token");
  std::optional<std::string> token_account;
  if (tok && tok->is_string()) token_account = parse_invite_token(tok->as_string());
  if (!token_account) return home_error(404, "invite_invalid");
  std::string token(tok->as_string());
  static const json::value kNull;
  auto* dev = o.if_contains("device");
  auto checked = check_enrolment(dev ? *dev : kNull);
  if (auto* code = std::get_if<std::string>(&checked)) return home_error(400, *code);
  const auto& e = std::get<EnrolmentRequest>(checked);
  auto* proof = o.if_contains("pair_proof");
  if (!proof || !proof->is_string() || proof->as_string().size() > 4096) return home_error(400, "bad_pair_proof");
  if (auto b = crypto::base64url_decode(proof->as_string()); !b || b->size() != 32)
    return home_error(400, "bad_pair_proof");
  auto ts = json_integer(o.if_contains("ts"));
  // Up to 60 seconds either way: with now at 1,000,000, a ts of 940,000 passes and 939,999 is
  // stale.
  if (!ts || std::llabs(t.now - *ts) > 60'000) return home_error(400, "stale_timestamp");
  std::string hash = invite_hash(token);
  auto* sig = o.if_contains("sig");
  if (!sig || !sig->is_string() || !verify_join_signature(e.ed_pub, hash, *ts, sig->as_string()))
    return home_error(400, "bad_join_signature");
  if (!t.st.account || *t.st.account != *token_account) return home_error(404, "invite_invalid");

  // For refusals that come after a valid join signature. The audit entry is limited per address,
  // the answer is not.
  auto refuse = [&]() {
    if (allow_audit(t, "inv:" + ip, 3)) audit_append(t, "invite_invalid", e.ed_pub, ip, json::object());
    return home_error(404, "invite_invalid");
  };
  std::string creator;
  std::optional<std::string> hint;
  {
    auto q = t.db().query("SELECT creator, hint FROM invites WHERE hash=?1 AND used=0 AND expires>?2");
    q.bind(1, hash).bind(2, t.now);
    if (!q.step()) return refuse();
    creator = q.text(0);
    hint = q.opt_text(1);
  }
  // The creator must still be approved now, so revoking a device also disables the invites it left
  // open.
  auto creator_row = get_device(t.db(), creator);
  if (!creator_row || creator_row->status != "approved") return refuse();
  // The daemon reads `ip` of an object, as the cloud service writes it.
  json::object from;
  from["ip"] = r.origin.value_or(ip);
  json::object enroll;
  enroll["requested_from"] = std::move(from);
  enroll["ts"] = t.now;
  enroll["pair_proof"] = proof->as_string();
  enroll["source"] = "invite";
  enroll["invited_by"] = creator;
  enroll["hint"] = hint ? json::value(*hint) : json::value(nullptr);
  std::string account = *t.st.account;
  auto signed_in = sign_in_device(t, account, e, enroll);
  // Returns before the UPDATE below, so a refused sign-in does not spend the invite.
  if (auto* no = std::get_if<SignInRefusal>(&signed_in)) return home_error(403, no->code);
  const std::string& status = std::get<std::string>(signed_in);
  // Runs in the same transaction as the used=0 lookup, so an invite cannot be redeemed twice.
  t.db().query("UPDATE invites SET used=1, used_by=?1 WHERE hash=?2").bind(1, e.ed_pub).bind(2, hash).run();
  json::object detail;
  detail["by"] = creator;
  detail["status"] = status;
  audit_append(t, "invite_redeemed", e.ed_pub, ip, detail);
  auto session = issue_session(t, account, e.ed_pub);
  if (!session) return home_error(403, "device_revoked");
  (*session)["account_id"] = account;
  return home_ok(std::move(*session), 201);
}

}  // namespace j8::home
