// The API's route table, run as one transaction per request, and the
// socket pre-check and close.
#include <boost/json.hpp>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "remote/net/j8home/ops.hpp"
#include "base/sqlite/sqlite.hpp"

namespace j8::home {

namespace json = boost::json;

namespace {

// substr() clamps the length, so a text shorter than the prefix compares unequal and is not read
// past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XX into one byte and copies the rest as it is, so a "+" stays a plus. "%41b" gives
// "Ab"; "%4" and "%zz" give nothing.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A digit missing at the end of the text counts as -1, the same as a bad one, so a cut-off
    // escape is refused without reading past the view.
    int h = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
    int l = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes, such as
  // %C3%A9.
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// "/v1/devices/<id>/<action>": the id and the action, split at the first "/"
// after the prefix.
std::optional<std::pair<std::string_view, std::string_view>> device_action(std::string_view path) {
  if (!starts_with(path, "/v1/devices/")) return std::nullopt;
  std::string_view rest = path.substr(12);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // "/v1/devices/abc/approve" gives "abc" and "approve". The id may be empty, which the caller has
  // to check, and further slashes stay in the action.
  return std::pair{rest.substr(0, slash), rest.substr(slash + 1)};
}

}  // namespace

// The order of the checks decides who reaches a route: first the ones answered without
// authentication, then those open to an authenticated device of whatever status, then those that
// need an approved device. A new route must be placed with that in mind.
HomeResponse dispatch(Txn& t, const HomeRequest& r, const AuthPrecheck* pre) {
  std::string_view target = r.target;
  std::string_view path = target.substr(0, target.find('?'));
  const std::string& m = r.method;
  if (path == "/healthz") {
    json::object ok;
    ok["ok"] = true;
    return home_ok(std::move(ok));
  }
  HomeRequest req = r;
  // The body of a read is dropped before the size check and before authenticate() sees the
  // request. The change is made on the copy, so the caller's request stays as it was.
  if (m == "GET" || m == "HEAD") req.body.clear();
  else if (static_cast<std::int64_t>(req.body.size()) > t.opt.max_body) return home_error(413, "too_large");

  if (m == "POST") {
    if (path == "/v1/dev/auth" || path == "/v1/auth/poll" || path == "/v1/auth/begin")
      return home_error(404, "not_found");
    // These two run before authenticate(), so nothing here has established who the caller is when
    // they start.
    if (path == "/v1/join/redeem") return redeem_invite(t, req);
    if (path == "/v1/auth/refresh") return refresh_session(t, req);
    if (path.size() >= 13 && starts_with(path, "/v1/ceremony/")) return home_error(404, "not_found");
  }

  // Gives either the caller or a finished refusal, which is passed on unchanged.
  auto auth = authenticate(t, req, pre);
  if (auto* refusal = std::get_if<HomeResponse>(&auth)) return std::move(*refusal);
  const auto& caller = std::get<CallerContext>(auth);
  const std::string account = t.st.account.value_or("");

  // This route and the next two come before the approval check, so a device that is not approved
  // can still log out, leave or read its own status.
  if (m == "POST" && path == "/v1/auth/logout") return logout(t, caller);
  if (m == "POST" && path == "/v1/devices/self/leave") return leave(t, caller, req.body, account);
  if (m == "GET" && path == "/v1/devices/self") {
    json::object out;
    out["account"] = account;
    out["root"] = t.st.root ? json::value(*t.st.root) : json::value(nullptr);
    out["device"] = device_json(t.hub(), t.opt, caller.device, caller.device.id);
    return home_ok(std::move(out));
  }

  // From here on the caller must be approved. An unapproved device gets this 403 for unknown paths
  // too, not a 404.
  if (caller.device.status != "approved") return home_error(403, "device_not_approved");
  bool is_root = t.st.root && *t.st.root == caller.device.id;
  auto action = device_action(path);
  // With no root recorded is_root is false, so under root_only nobody can invite, approve or
  // revoke.
  if (t.opt.root_only && !is_root && m == "POST") {
    if (path == "/v1/devices/invite") return home_error(403, "root_only");
    if (action && (action->second == "approve" || action->second == "revoke")) return home_error(403, "root_only");
  }
  if (path.size() >= 12 && starts_with(path, "/v1/account/")) return home_error(404, "not_found");
  if (m == "GET" && path == "/v1/audit") return query_audit(t, target);
  if (m == "GET" && path == "/v1/devices") return device_list_answer(t, caller.device.id);
  if (m == "GET" && path == "/v1/sessions") return list_sessions(t);
  if (m == "POST" && path == "/v1/devices/invite") return create_invite(t, caller, req.body, account);
  if (m == "POST" && path == "/v1/devices/self/wg") return rotate_x25519_key(t, caller, req.body);
  if (m == "POST" && action && !action->first.empty() &&
      (action->second == "approve" || action->second == "revoke")) {
    // Decoded only after the path was split, so an escaped slash (%2F) stays part of the id and
    // does not move the border between id and action.
    auto id = percent_decode(action->first);
    if (!id) return home_error(404, "no_such_device");
    return decide_device(t, caller, *id, action->second == "approve", req.body, account);
  }
  if (m == "GET" && path == "/v1/turn") return home_error(503, "turn_not_provisioned");
  return home_error(404, "not_found");
}

// Runs before the transaction and takes no store lock here. A failure is not reported: the empty
// result leaves the checking to the transaction.
AuthPrecheck HomeStore::precheck(const HomeRequest& request) const {
  try {
    return precheck_request(secret_, request, unix_millis_now(), &tokens_);
  } catch (const std::exception&) {
    return AuthPrecheck{};  // its now matches no transaction's: checked again there
  }
}

HomeResponse HomeStore::handle_request(const HomeRequest& request, const AuthPrecheck* given) {
  try {
    // Declared out here so that a precheck made by this call lives as long as the reference to it
    // below.
    std::optional<AuthPrecheck> made;
    if (!given) made = precheck(request);
    const AuthPrecheck& pre = given ? *given : *made;
    // The transaction runs at the precheck's time, so that its results hold.
    const std::int64_t now = pre.now ? pre.now : unix_millis_now();
    const bool read = request.method == "GET" || request.method == "HEAD";
    return transact(now, request.peer, [&](Txn& t) { return dispatch(t, request, &pre); }, read);
  } catch (const std::exception& e) {
    J8_LOG_WARN("j8home", "a request to the account server failed: {}", e.what());
    return home_error(500, "internal_error");
  }
}

// close_socket() locks the store and begins a transaction of its own, so a registration that still
// holds its store must not be dropped inside another one.
SocketRegistration::~SocketRegistration() {
  if (store_) store_->close_socket(id_);
}

// Does the whole registration under one lock and in one transaction: authenticate, drop the
// device's older sockets, add the new one, queue its greeting and tell the others. The result is a
// registration whose destructor undoes it, or the refusal to send.
std::variant<SocketRegistration, HomeResponse> HomeStore::open_socket(const HomeRequest& request, bool upgrade,
                                                                      const std::optional<std::string>& origin) {
  HomeRequest r = request;
  r.body.clear();
  std::lock_guard lock(mu_);
  std::optional<std::uint64_t> added;
  try {
    begin_locked();
    Txn t{*this, state_, options_, unix_millis_now(), r.peer};
    auto auth = authenticate(t, r);
    // Refusals commit too, so that whatever authenticate() wrote is kept and not rolled back.
    auto answer = [&](HomeResponse resp) -> std::variant<SocketRegistration, HomeResponse> {
      commit_locked();
      return resp;
    };
    if (auto* refusal = std::get_if<HomeResponse>(&auth)) return answer(std::move(*refusal));
    const auto& caller = std::get<CallerContext>(auth);
    if (!upgrade) return answer(home_error(426, "expected_websocket"));
    // A request without an origin passes; one that names an origin must match a listed one
    // exactly.
    if (origin && std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), *origin) ==
                      options_.allowed_origins.end())
      return answer(home_error(403, "bad_origin"));
    // Comes after every check, so that a refused request leaves the device's present socket alone,
    // and before add(), or it would remove the new socket as well. It takes effect at once, so a
    // rollback does not bring the old sockets back.
    t.hub().replace_device(caller.device.id);
    std::uint64_t id = state_.next_connection++;
    auto queue = std::make_shared<SocketQueue>();
    t.hub().add({caller.device.id, caller.session, queue, id, t.now + 10'000, 0});
    // The hub's list is not part of the SQL transaction, so the handler below needs the id to take
    // the entry out again.
    added = id;
    t.db().query("UPDATE devices SET last_seen=?1 WHERE id=?2").bind(1, t.now).bind(2, caller.device.id).run();
    json::object hello;
    if (caller.device.status == "approved") {
      hello = list_devices(t, caller.device.id);
    } else {
      hello["account"] = state_.account ? json::value(*state_.account) : json::value(nullptr);
      hello["root"] = state_.root ? json::value(*state_.root) : json::value(nullptr);
    }
    // Set after the branches because list_devices() replaces the whole object.
    hello["t"] = "hello";
    hello["status"] = caller.device.status;
    t.hub().queue_to_connection(id, j8::json::write_compact(hello));
    if (caller.device.status == "approved") {
      json::object online;
      online["t"] = "online";
      online["id"] = caller.device.id;
      t.notify_approved(online, caller.device.id);
    }
    // A device may open sockets as fast as its request rate allows; its
    // connect rows are throttled so they cannot push history out.
    if (allow_audit(t, "ws:" + caller.device.id, 6))
      audit_append(t, "ws_connect", caller.device.id, r.peer, json::object());
    commit_locked();
    return SocketRegistration(shared_from_this(), id, queue);
  } catch (const std::exception& e) {
    rollback_locked();
    // Without this the device would look online through an entry that no registration would ever
    // close.
    if (added) state_.hub->remove(*added);
    J8_LOG_WARN("j8home", "a device socket could not be registered: {}", e.what());
    return home_error(500, "internal_error");
  }
}

// Each early return still ends the transaction with a commit. A socket that replace_device()
// already removed is not found here, so its late closing neither touches last_seen nor reports the
// device offline.
void HomeStore::close_socket(std::uint64_t connection) {
  std::lock_guard lock(mu_);
  try {
    begin_locked();
    Txn t{*this, state_, options_, unix_millis_now(), ""};
    auto gone = t.hub().remove(connection);
    if (!gone) return commit_locked();
    auto row = get_device(t.db(), gone->device);
    if (!row) return commit_locked();
    t.db().query("UPDATE devices SET last_seen=?1 WHERE id=?2").bind(1, t.now).bind(2, gone->device).run();
    // Asked after the removal, so it is true only if the device has another socket, and then it is
    // not reported offline.
    if (t.hub().online(gone->device)) return commit_locked();
    json::object offline;
    offline["t"] = "offline";
    offline["id"] = gone->device;
    t.notify_approved(offline, gone->device);
    commit_locked();
  } catch (const std::exception&) {
    // Swallowed because the registration's destructor calls this, and an exception leaving a
    // destructor would end the process.
    rollback_locked();
  }
}

}  // namespace j8::home
