// Device sockets in the store: registration, close, the messages devices
// send (pings, candidates, signals), and key rotation.
#include <cstdlib>

#include <boost/json.hpp>

#include "base/json/writer.hpp"
#include "remote/net/j8home/ops.hpp"
#include "remote/net/j8home/signing.hpp"
#include "base/sqlite/sqlite.hpp"

namespace j8::home {

namespace json = boost::json;

// A new key is taken only when the device's Ed25519 id has signed the text binding that key to its
// sequence number. The signature is stored beside the key, so x_pub, x_seq and x_sig always change
// together in one UPDATE.
HomeResponse rotate_x25519_key(Txn& t, const CallerContext& c, std::string_view body) {
  auto v = parse_json(body);
  if (!v) return home_error(400, "bad_json");
  // A body that is valid JSON but no object, such as [], is read as an empty object and so ends in
  // bad_rotation, not bad_json.
  static const json::object kEmpty;
  const json::object& o = v->is_object() ? v->as_object() : kEmpty;
  auto* seq = o.if_contains("x_seq");
  if (!seq || !seq->is_int64()) return home_error(400, "bad_rotation");
  std::int64_t x_seq = seq->as_int64();
  auto* xp = o.if_contains("x_pub");
  std::string x_pub = xp && xp->is_string() ? std::string(xp->as_string()) : std::string();
  if (!is_device_key(x_pub) || is_weak_x25519_key(x_pub)) return home_error(400, "bad_rotation");
  // The sequence must rise with each rotation, so an older signed binding cannot be sent again:
  // with 7 stored, 7 is refused and 8 passes. The upper bound also keeps the value within the 32
  // bits it is cast to for the signed text.
  if (x_seq > 1'000'000'000 || x_seq <= c.device.x_seq) return home_error(400, "bad_rotation");
  auto* xs = o.if_contains("x_sig");
  std::string x_sig = xs && xs->is_string() ? std::string(xs->as_string()) : std::string();
  if (!verify_ed25519_b64(c.device.id, x_sig, x25519_binding_text(static_cast<std::uint32_t>(x_seq), x_pub)))
    return home_error(400, "bad_key_binding_signature");
  t.db()
      .query("UPDATE devices SET x_pub=?1, x_seq=?2, x_sig=?3 WHERE id=?4")
      .bind(1, x_pub)
      .bind(2, x_seq)
      .bind(3, x_sig)
      .bind(4, c.device.id)
      .run();
  json::object detail;
  detail["x_seq"] = x_seq;
  audit_append(t, "wg_key_rotated", c.device.id, t.ip, detail);
  // c.device still holds the row from before the UPDATE, so the row is read again to put the new
  // key into the event.
  auto fresh = get_device(t.db(), c.device.id);
  json::object event;
  event["t"] = "wg_rotated";
  event["device"] = device_json(t.hub(), t.opt, *fresh, std::nullopt);
  t.notify_approved(event);
  json::object out;
  out["ok"] = true;
  return home_ok(std::move(out));
}

namespace {

void reply_error(Txn& t, std::uint64_t id, std::string_view code) {
  json::object m;
  m["t"] = "error";
  m["error"] = code;
  t.hub().queue_to_connection(id, j8::json::write_compact(m));
}

// A malformed or unknown recipient is dropped without an answer, while faults in the sender's own
// fields are answered with an error. The body is passed on unread.
void on_signal(Txn& t, std::uint64_t id, const DeviceRow& self, const json::object& o) {
  auto* to = o.if_contains("to");
  if (!to || !to->is_string() || !is_device_key(to->as_string())) return;
  auto* body = o.if_contains("body");
  auto ts = json_integer(o.if_contains("ts"));
  if (!body || !body->is_string() || !ts) return reply_error(t, id, "bad_signal");
  // The clock may differ by five minutes either way: 300,000 ms off still passes, 300,001 does
  // not.
  if (body->as_string().size() > 3072 || std::llabs(t.now - *ts) > 300'000) return reply_error(t, id, "bad_signal");
  auto* sigv = o.if_contains("sig");
  std::string sig = sigv && sigv->is_string() ? std::string(sigv->as_string()) : std::string();
  if (!verify_ed25519_b64(self.id, sig, signal_text(*t.st.account, self.id, to->as_string(), *ts, body->as_string())))
    return reply_error(t, id, "bad_signal_signature");
  auto recipient = get_device(t.db(), to->as_string());
  if (!recipient || recipient->status != "approved") return;
  // The signed fields go out unchanged with the sender's signature, so the recipient can check the
  // same text itself.
  json::object m;
  m["t"] = "signal";
  m["from"] = self.id;
  m["to"] = to->as_string();
  m["ts"] = *ts;
  m["body"] = body->as_string();
  m["sig"] = sig;
  t.hub().send_to_device(recipient->id, j8::json::write_compact(m));
}

void on_candidates(Txn& t, std::uint64_t id, const DeviceRow& self, const json::object& o) {
  auto* cands = o.if_contains("cands");
  auto* tsv = o.if_contains("ts");
  if (!cands || !cands->is_array() || !tsv || !tsv->is_number()) return;
  auto checked = check_candidates(cands->as_array());
  if (!checked || checked->size() > 16) return reply_error(t, id, "bad_candidates");
  auto ts = json_integer(tsv);
  if (!ts) return reply_error(t, id, "bad_candidates");
  // Candidates must also be newer than the stored ones, so an equal timestamp is stale. A stored
  // timestamp of null or 0 counts as none.
  if (std::llabs(t.now - *ts) > 300'000 || (self.cands_ts && *self.cands_ts != 0 && *ts <= *self.cands_ts))
    return reply_error(t, id, "stale_candidates");
  auto* sigv = o.if_contains("sig");
  std::string sig = sigv && sigv->is_string() ? std::string(sigv->as_string()) : std::string();
  json::array list;
  // The list is rebuilt from the checked candidates, and this one form is both stored and sent on.
  for (const auto& c : *checked) list.push_back(candidate_to_json(c));
  if (!verify_ed25519_b64(self.id, sig, candidates_text(*t.st.account, self.id, *ts, *checked)))
    return reply_error(t, id, "bad_candidates_signature");
  t.db()
      .query("UPDATE devices SET cands=?1, cands_ts=?2, cands_sig=?3 WHERE id=?4")
      .bind(1, j8::json::write_compact(list))
      .bind(2, *ts)
      .bind(3, sig)
      .bind(4, self.id)
      .run();
  json::object event;
  event["t"] = "candidates";
  event["from"] = self.id;
  event["cands"] = std::move(list);
  event["ts"] = *ts;
  event["sig"] = sig;
  t.notify_approved(event, self.id);
}

}  // namespace

// Device and session are looked up again for each message, so a revocation also ends a socket that
// is already open.
void on_socket_message(Txn& t, std::uint64_t id, std::string_view text) {
  HubConnection* c = t.hub().find(id);
  if (!c) return;
  if (t.now < c->window_end) {
    // The message that opens a window counts as 1, so the 60th within ten seconds still passes and
    // the 61st closes the connection.
    if (++c->in_window > 60) {
      t.hub().close_connection(id, kCloseRateLimited, "rate_limited");
      return;
    }
  } else {
    c->window_end = t.now + 10'000;
    c->in_window = 1;
  }
  std::string device = c->device;
  std::string session = c->session;
  auto row = get_device(t.db(), device);
  if (!row || row->status == "revoked") return t.hub().close_connection(id, kCloseRevoked, "revoked");
  {
    auto q = t.db().query("SELECT revoked FROM sessions WHERE sid=?1");
    q.bind(1, session);
    if (!q.step() || q.int64(0) != 0) return t.hub().close_connection(id, kCloseSession, "session_revoked");
  }
  if (text.size() > 8192) return;
  auto v = parse_json(text);
  if (!v || !v->is_object()) return;
  const auto& o = v->as_object();
  auto* tv = o.if_contains("t");
  std::string_view kind = tv && tv->is_string() ? std::string_view(tv->as_string()) : std::string_view();
  if (kind == "ping") {
    json::object pong;
    pong["t"] = "pong";
    t.hub().queue_to_connection(id, j8::json::write_compact(pong));
    return;
  }
  // A device still waiting for approval gets its pings answered but nothing more. Both handlers
  // dereference the account, so it must exist before they are called.
  if (row->status != "approved" || !t.st.account) return;
  if (kind == "signal") on_signal(t, id, *row, o);
  else if (kind == "candidates") on_candidates(t, id, *row, o);
}

}  // namespace j8::home
