// Account creation by the owner's computer and sign-in of further devices.
#include <boost/json.hpp>

#include "base/json/writer.hpp"
#include "remote/net/j8home/ops.hpp"
#include "base/sqlite/sqlite.hpp"

namespace j8::home {

namespace json = boost::json;

CreatedAccount HomeStore::create_account(const EnrolmentRequest& owner, const std::string& ip) {
  auto checked = check_enrolment(enrolment_json(owner));
  if (auto* code = std::get_if<std::string>(&checked)) throw HomeError::invalid_device(*code);
  const auto& e = std::get<EnrolmentRequest>(checked);
  auto account = account_id_for_key(e.ed_pub);
  if (!account) throw HomeError::invalid_device("bad_key");
  std::int64_t now = unix_millis_now();
  std::lock_guard lock(mu_);
  try {
    begin_locked();
    Txn t{*this, state_, options_, now, ip};
    if (state_.account || meta_get(t.db(), "account")) {
      commit_locked();
      throw HomeError::already_set_up();
    }
    try {
      meta_set(t.db(), "account", *account);
      meta_set(t.db(), "root", e.ed_pub);
      bump_roster_epoch(t.db());
      json::object enroll;
      enroll["source"] = "owner";
      t.db()
          .query("INSERT INTO devices(id,name,os,x_pub,x_seq,x_sig,status,created,enroll) "
                 "VALUES(?1,?2,?3,?4,?5,?6,'approved',?7,?8)")
          .bind(1, e.ed_pub)
          .bind(2, e.name)
          .bind(3, e.os)
          .bind(4, e.x_pub)
          .bind(5, e.x_seq)
          .bind(6, e.x_sig)
          .bind(7, now)
          .bind(8, j8::json::write_compact(enroll))
          .run();
      json::object created;
      created["name"] = e.name;
      created["source"] = "owner";
      audit_append(t, "account_created", e.ed_pub, ip, created);
      json::object signin;
      signin["source"] = "owner";
      signin["status"] = "approved";
      audit_append(t, "signin", e.ed_pub, ip, signin);
      state_.account = *account;
      state_.root = e.ed_pub;
      auto session = issue_session(t, *account, e.ed_pub);
      commit_locked();
      return {*account, std::move(*session)};
    } catch (...) {
      state_.account.reset();
      state_.root.reset();
      throw;
    }
  } catch (const HomeError&) {
    rollback_locked();
    throw;
  } catch (const sql::SqlError& err) {
    rollback_locked();
    throw HomeError::database(err.what());
  }
}

std::variant<std::string, SignInRefusal> sign_in_device(Txn& t, std::string_view account,
                                                        const EnrolmentRequest& e, const json::object& enroll) {
  if (!t.st.account || *t.st.account != account) return SignInRefusal{"account_mismatch"};
  expire_pending(t);
  auto row = get_device(t.db(), e.ed_pub);
  if (row) {
    if (row->status == "revoked") {
      // A revoked device can knock as often as it likes: its rows are
      // throttled like the other rows an outside caller can cause.
      if (allow_audit(t, "sdr:" + e.ed_pub, 6)) {
        json::object d;
        d["source"] = "invite";
        audit_append(t, "signin_denied_revoked", e.ed_pub, t.ip, d);
      }
      return SignInRefusal{"device_revoked"};
    }
    json::object d;
    d["source"] = "invite";
    d["status"] = row->status;
    audit_append(t, "signin", e.ed_pub, t.ip, d);
    return row->status;
  }
  auto count = [&](const char* sql) {
    auto q = t.db().query(sql);
    return q.step() ? q.int64(0) : 0;
  };
  if (count("SELECT COUNT(*) FROM devices WHERE status!='revoked'") >= t.opt.max_devices)
    return SignInRefusal{"device_limit"};
  if (!t.st.root) return SignInRefusal{"no_root"};
  if (count("SELECT COUNT(*) FROM devices WHERE status='pending'") >= t.opt.max_pending)
    return SignInRefusal{"too_many_pending"};
  std::string enroll_text = j8::json::write_compact(enroll);
  if (enroll_text.size() > 2048) enroll_text = "null";
  t.db()
      .query("INSERT INTO devices(id,name,os,x_pub,x_seq,x_sig,status,created,enroll) "
             "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)")
      .bind(1, e.ed_pub)
      .bind(2, e.name)
      .bind(3, e.os)
      .bind(4, e.x_pub)
      .bind(5, e.x_seq)
      .bind(6, e.x_sig)
      .bind(7, "pending")
      .bind(8, t.now)
      .bind(9, enroll_text)
      .run();
  json::object pending;
  pending["name"] = e.name;
  pending["os"] = e.os;
  pending["source"] = "invite";
  audit_append(t, "device_pending", e.ed_pub, t.ip, pending);
  auto fresh = get_device(t.db(), e.ed_pub);
  json::object event;
  event["t"] = "device_pending";
  event["device"] = device_json(t.hub(), t.opt, *fresh, std::nullopt);
  event["expires_at"] = t.now + t.opt.pending_ttl_ms;
  t.notify_approved(event);
  json::object signin;
  signin["source"] = "invite";
  signin["status"] = "pending";
  audit_append(t, "signin", e.ed_pub, t.ip, signin);
  return std::string("pending");
}

void HomeStore::handle_socket_message(std::uint64_t connection, std::string_view text) {
  try {
    transact(unix_millis_now(), "", [&](Txn& t) { on_socket_message(t, connection, text); });
  } catch (const std::exception&) {
    // Rolled back; a message that failed has no effect on any socket.
  }
}

}  // namespace j8::home
