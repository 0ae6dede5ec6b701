// Approval, re-certification, revocation, leave and the expiry of pending
// devices.
#include <cstdlib>

#include <boost/json.hpp>

#include "base/crypto/encoding.hpp"
#include "base/json/writer.hpp"
#include "remote/net/j8home/ops.hpp"
#include "remote/net/j8home/signing.hpp"
#include "base/sqlite/sqlite.hpp"

namespace j8::home {

namespace json = boost::json;

namespace {

std::optional<json::object> body_object(std::string_view body) {
  if (body.empty()) return json::object();
  auto v = parse_json(body);
  if (!v) return std::nullopt;
  return v->is_object() ? v->as_object() : json::object();
}

std::string text_or_empty(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::optional<std::int64_t> revocation_ts(Txn& t, const json::object& o) {
  auto ts = json_integer(o.if_contains("ts"));
  if (!ts || std::llabs(t.now - *ts) > 300'000) return std::nullopt;
  return ts;
}

json::value copy_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? *v : json::value(nullptr);
}

}  // namespace

HomeResponse decide_device(Txn& t, const CallerContext& c, std::string_view id, bool approve, std::string_view body,
                           std::string_view account) {
  auto target = get_device(t.db(), id);
  if (!target) return home_error(404, "no_such_device");
  auto members = body_object(body);
  if (!members) return home_error(400, "bad_json");
  const std::string& caller = c.device.id;

  if (!approve) {
    if (target->id == caller) return home_error(400, "cannot_revoke_self");
    if (target->status == "revoked") {
      json::object out;
      out["ok"] = true;
      out["id"] = target->id;
      out["status"] = "revoked";
      return home_ok(std::move(out));
    }
    if (t.st.root && *t.st.root == target->id) return home_error(409, "root_device");
    auto ts = revocation_ts(t, *members);
    if (!ts) return home_error(400, "bad_revocation_ts");
    std::string sig = text_or_empty(*members, "sig");
    if (!verify_ed25519_b64(caller, sig, revocation_text(account, target->id, *ts, caller)))
      return home_error(400, "bad_revocation_signature");
    return revoke_device(t, *target, caller, *ts, sig, std::nullopt);
  }

  if (target->id == caller) return home_error(403, "self_approval_forbidden");
  auto* rec = members->if_contains("recertify");
  bool recertify = rec && rec->is_bool() && rec->as_bool() && target->status == "approved";
  if (recertify) {
    if (t.st.root && *t.st.root == target->id) return home_error(409, "root_needs_no_certificate");
  } else if (target->status != "pending") {
    return home_error(409, "not_pending");
  }
  std::string cert = text_or_empty(*members, "cert");
  if (!verify_ed25519_b64(caller, cert, approval_text(account, target->id, target->name, caller)))
    return home_error(400, "bad_certificate");
  auto* confirm = members->if_contains("confirm");
  bool confirm_ok = false;
  if (confirm && confirm->is_object()) {
    const auto& co = confirm->as_object();
    auto* by = co.if_contains("by");
    auto* mac = co.if_contains("mac");
    auto* root = co.if_contains("root");
    confirm_ok = by && by->is_string() && by->as_string() == caller && mac && mac->is_string() &&
                 mac->as_string().size() <= 4096;
    if (confirm_ok) {
      auto m = crypto::base64url_decode(mac->as_string());
      confirm_ok = m && m->size() == 32;
    }
    if (confirm_ok) {
      if (root && root->is_string()) confirm_ok = t.st.root && *t.st.root == root->as_string();
      else confirm_ok = !t.st.root;
    }
  }
  if (!confirm_ok) return home_error(400, "bad_confirmation");
  const auto& co = confirm->as_object();
  json::object stored;
  stored["root"] = copy_member(co, "root");
  stored["by"] = copy_member(co, "by");
  stored["mac"] = copy_member(co, "mac");
  t.db()
      .query("UPDATE devices SET status='approved', approver=?1, cert=?2, confirm=?3 WHERE id=?4")
      .bind(1, caller)
      .bind(2, cert)
      .bind(3, j8::json::write_compact(stored))
      .bind(4, target->id)
      .run();
  bump_roster_epoch(t.db());
  json::object detail;
  detail["by"] = caller;
  detail["name"] = target->name;
  audit_append(t, recertify ? "device_recertified" : "device_approved", target->id, t.ip, detail);
  auto fresh = get_device(t.db(), target->id);
  json::object event;
  event["t"] = "device_approved";
  event["device"] = device_json(t.hub(), t.opt, *fresh, std::nullopt);
  t.notify_approved(event);
  if (t.hub().online(fresh->id)) {
    // Only a device with an open socket gets its own list; building it for
    // nobody would cost a read of every row.
    json::object own = list_devices(t, fresh->id);
    own["t"] = "approved";
    own["device"] = device_json(t.hub(), t.opt, *fresh, fresh->id);
    t.hub().send_to_device(fresh->id, j8::json::write_compact(own));
  }
  json::object out;
  out["ok"] = true;
  out["id"] = target->id;
  out["status"] = "approved";
  return home_ok(std::move(out));
}

HomeResponse leave(Txn& t, const CallerContext& c, std::string_view body, std::string_view account) {
  auto members = body_object(body);
  if (!members) return home_error(400, "bad_json");
  const std::string& caller = c.device.id;
  if (t.st.root && *t.st.root == caller) return home_error(409, "root_device");
  auto ts = revocation_ts(t, *members);
  if (!ts) return home_error(400, "bad_revocation_ts");
  std::string sig = text_or_empty(*members, "sig");
  if (!verify_ed25519_b64(caller, sig, revocation_text(account, caller, *ts, caller)))
    return home_error(400, "bad_revocation_signature");
  return revoke_device(t, c.device, caller, *ts, sig, "leave");
}

HomeResponse revoke_device(Txn& t, const DeviceRow& target, std::string_view by, std::int64_t ts,
                           std::string_view sig, std::optional<std::string_view> reason) {
  auto q = t.db().query(
      "UPDATE devices SET status='revoked', revoked_by=?1, revoke_ts=?2, revoke_sig=?3, revoke_reason=?4 "
      "WHERE id=?5");
  q.bind(1, by).bind(2, ts).bind(3, sig);
  if (reason) q.bind(4, *reason); else q.bind_null(4);
  q.bind(5, target.id).run();
  t.db().query("UPDATE sessions SET revoked=1 WHERE device=?1").bind(1, target.id).run();
  t.db().query("DELETE FROM invites WHERE creator=?1 AND used=0").bind(1, target.id).run();
  bump_roster_epoch(t.db());
  json::object detail;
  detail["by"] = by;
  detail["name"] = target.name;
  bool left = reason && *reason == "leave";
  audit_append(t, left ? "device_left" : "device_revoked", target.id, t.ip, detail);
  json::object revocation;
  revocation["by"] = by;
  revocation["ts"] = ts;
  revocation["sig"] = sig;
  if (reason) revocation["reason"] = *reason;
  json::object event;
  event["t"] = "device_revoked";
  event["id"] = target.id;
  event["revocation"] = revocation;
  t.notify_approved(event);
  json::object revoked;
  revoked["t"] = "revoked";
  t.hub().send_to_device(target.id, j8::json::write_compact(revoked));
  t.hub().close_device(target.id, kCloseRevoked, "revoked");
  json::object out;
  out["ok"] = true;
  out["id"] = target.id;
  out["status"] = "revoked";
  return home_ok(std::move(out));
}

void expire_pending(Txn& t) {
  std::vector<std::string> ids;
  {
    auto q = t.db().query("SELECT id FROM devices WHERE status='pending' AND created < ?1");
    q.bind(1, t.now - t.opt.pending_ttl_ms);
    while (q.step()) ids.push_back(q.text(0));
  }
  for (const auto& id : ids) {
    t.changed();
    t.db().query("DELETE FROM devices WHERE id=?1 AND status='pending'").bind(1, id).run();
    t.db().query("UPDATE sessions SET revoked=1 WHERE device=?1").bind(1, id).run();
    t.hub().close_device(id, kClosePendingExpired, "pending_expired");
    audit_append(t, "pending_expired", id, std::nullopt, json::object());
  }
}

}  // namespace j8::home
