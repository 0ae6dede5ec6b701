// Device objects, the device list answer and the roster snapshot.
#include <boost/json.hpp>

#include "base/json/writer.hpp"
#include "remote/net/j8home/device_object.hpp"
#include "remote/net/j8home/ops.hpp"
#include "remote/net/j8home/signing.hpp"
#include "base/sqlite/sqlite.hpp"

namespace j8::home {

namespace json = boost::json;

namespace {

json::value opt(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Missing text and text that does not parse both give none, while a stored "null" gives a value
// holding JSON null. Callers must tell those two apart.
std::optional<json::value> parse_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

json::object device_json(const Hub& hub, const HomeOptions& o, const DeviceRow& row,
                         std::optional<std::string_view> viewer) {
  DeviceObject d = device_object_head(row);
  // This puts an optional inside an optional, so the outer value is set even when the column is
  // null and the member is written as null, not left out. The two assignments for candidates_ts
  // and candidates_sig work alike.
  d.last_seen = row.last_seen;
  d.online = hub.online(row.id);
  auto cands = parse_text(row.cands);
  // Readers get an array here in each case: no stored text, text that does not parse and a stored
  // null all become [].
  d.candidates = cands && !cands->is_null() ? std::move(*cands) : json::value(json::array());
  d.candidates_ts = row.cands_ts;
  d.candidates_sig = row.cands_sig;
  if (row.status == "revoked") d.revocation = DeviceObjectRevocation{row.revoked_by, row.revoke_ts, row.revoke_sig, row.revoke_reason};
  d.enroll = parse_text(row.enroll).value_or(nullptr);
  if (row.status == "pending") d.expires_at = row.created + o.pending_ttl_ms;
  // Shown only to the device it belongs to, so the lists of two viewers can differ.
  if (viewer && *viewer == row.id) d.confirm = parse_text(row.confirm).value_or(nullptr);
  return std::move(j8::json::to_value(d).as_object());
}

// The id breaks ties between devices created in the same millisecond, so the order is stable from
// one call to the next.
json::object list_devices(Txn& t, std::string_view caller) {
  static const std::string kSql = "SELECT " + std::string(kDeviceColumns) + " FROM devices ORDER BY created ASC, id ASC";
  json::object out;
  out["account"] = opt(t.st.account);
  out["self"] = caller;
  out["root"] = opt(t.st.root);
  json::array devices;
  auto q = t.db().query(kSql);
  while (q.step()) devices.push_back(device_json(t.hub(), t.opt, device_row(q), caller));
  out["devices"] = std::move(devices);
  return out;
}

HomeResponse device_list_answer(Txn& t, const std::string& caller) {
  HomeResponse r;
  auto view = t.store.read_view(t);
  if (!view) {
    // Later operations of this group may change the list unmarked.
    r.written = std::make_shared<const std::string>(j8::json::write_compact(list_devices(t, caller)));
    return r;
  }
  // Texts are kept per caller, because "self" and the confirm member depend on who asks. The list
  // is built and serialised only when this view holds none for the caller.
  auto kept = t.store.find_list(*view, caller);
  if (!kept)
    kept = t.store.keep_list(*view, caller,
                             std::make_shared<const std::string>(j8::json::write_compact(list_devices(t, caller))));
  r.written = std::move(kept->text);
  r.written_file = std::move(kept->file);
  return r;
}

// Builds the list anew under mu_, without the kept texts. None means there is no account; a
// failing query leaves as a HomeError.
std::optional<json::object> HomeStore::device_list_json(std::string_view device) {
  std::lock_guard lock(mu_);
  if (!state_.account) return std::nullopt;
  Txn t{*this, state_, options_, unix_millis_now(), ""};
  try {
    return list_devices(t, device);
  } catch (const sql::SqlError& e) {
    throw HomeError::database(e.what());
  }
}

std::optional<RosterSnapshot> HomeStore::roster_snapshot() {
  std::lock_guard lock(mu_);
  if (!state_.account) return std::nullopt;
  RosterSnapshot s;
  s.account = *state_.account;
  std::vector<std::pair<std::string, std::string>> pairs;
  try {
    // Pending devices stay out of the hash, so a new enrolment alone does not change it.
    auto q = state_.db->query("SELECT id, status FROM devices WHERE status IN ('approved','revoked')");
    while (q.step()) pairs.emplace_back(q.text(0), q.text(1));
  } catch (const sql::SqlError& e) {
    throw HomeError::database(e.what());
  }
  auto hash = roster_list_hash(std::move(pairs));
  if (!hash) throw HomeError::database("the device list cannot be hashed");
  s.list_hash = *hash;
  try {
    s.epoch = read_roster_epoch(*state_.db);
  } catch (const sql::SqlError&) {
    // A failed epoch read does not lose the snapshot: it reports 0, as when none is stored.
    s.epoch = 0;
  }
  return s;
}

}  // namespace j8::home
