// Requests to the coordination service: every one signed with the device
// key, authorised ones with the session's bearer token and one refresh on a
// refused token.
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/client_detail.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze {

namespace {

// A body that is not JSON becomes null instead of an error, so request() can still judge the
// answer by its status; an error answer of that kind is reported as "unknown".
boost::json::value parse_or_null(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return nullptr;
  return v;
}

// Only these refusals are worth a refresh and a second try. Other errors, such as a 401 with
// "device_revoked", go straight to the caller of authed_request().
bool token_refused(const NetError& e) {
  return e.kind() == NetErrorKind::Server && e.status() == 401 &&
         (e.code() == "bad_token" || e.code() == "session_revoked" || e.code() == "missing_token");
}

// The access token expires within 30 seconds (an expiry of 0 always does).
bool expires_soon(const Session& s) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // Whole seconds and the millisecond rest are kept apart so the limit is exact. With an expiry of
  // 1000 and a clock at 970.5, left is 30 * 1000 - 500 = 29500, which is soon; at 969.9 it is 31 *
  // 1000 - 900 = 30100, which is not.
  auto frac_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
  // In 128 bits: access_exp is the service's number and may be anything.
  __int128 left = (static_cast<__int128>(s.access_exp) - now_s) * 1000 - frac_ms;
  return left <= 30000;
}

}  // namespace

// The signature covers the method, path, time, body hash and `fifth`, which is the account id, or
// "-" when joining. `body` must be the exact bytes sent, and the time header repeats the signed
// text unchanged.
Headers Client::signed_headers(std::string_view method, std::string_view path, std::string_view body,
                               std::string_view fifth) const {
  std::string id, sig, ts;
  {
    std::lock_guard lock(mu_);
    ts = std::to_string(now_ms());
    auto text = format_signed_statement(method, path, ts, sha256_hex(body), fifth);
    id = keys_.device_id();
    sig = keys_.sign_b64(text);
  }
  return {{std::string(kDeviceHeader), id}, {std::string(kTsHeader), ts}, {std::string(kSigHeader), sig}};
}

boost::json::value Client::request(std::string_view method, std::string_view path,
                                   const std::optional<boost::json::value>& body, std::string_view fifth,
                                   const std::optional<std::string>& bearer, const Headers& extra) {
  // Serialised once, so the bytes that are hashed for the signature are the bytes that are sent.
  // No body is signed and sent as an empty string.
  std::string bytes = body ? json::write_compact(*body) : std::string();
  std::string server;
  std::shared_ptr<HttpAgent> http;
  {
    // Copy what is needed and let go of the lock: signed_headers() takes it again, and the send
    // may block for long.
    std::lock_guard lock(mu_);
    server = state_.server;
    http = agent_;
  }
  // Checked before any header with a signature or token is built.
  require_secure_server_url(server);
  Headers headers;
  // Replaces a header of exactly the same name, else appends. Since `extra` is set last, its
  // values win over the signed headers and the bearer.
  auto set = [&](std::string name, std::string value) {
    for (auto& [n, v] : headers) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    headers.emplace_back(std::move(name), std::move(value));
  };
  set("content-type", "application/json");
  for (auto& [n, v] : signed_headers(method, path, bytes, fifth)) set(n, v);
  if (bearer) set("authorization", "Bearer " + *bearer);
  for (const auto& [n, v] : extra) set(n, v);
  auto answer = http->send(method, server + std::string(path), headers, bytes);
  auto value = parse_or_null(answer.body);
  if (answer.status >= 400) {
    throw NetError::server(static_cast<std::uint16_t>(answer.status),
                           detail::string_member(value, "error").value_or("unknown"),
                           detail::string_member(value, "message").value_or(""));
  }
  return value;
}

// `force` skips the expiry check, for a token that was refused before its time was up.
Session Client::fresh_session(bool force) {
  auto s = session();
  if (!s) throw NetError::not_signed_in();
  if (!force && !expires_soon(*s)) return *s;
  return refresh_from(*s, force);
}

Session Client::refresh_session() {
  auto s = session();
  if (!s) throw NetError::not_signed_in();
  return refresh_from(*s, true);
}

Session Client::refresh_from(const Session& seen, bool force) {
  // One at a time: in this process through the gate, across processes
  // through the lock file, both held until the new session is stored.
  std::lock_guard gate(refresh_gate());
  auto refreshing = lock_refresh();
  Session old;
  {
    std::lock_guard lock(mu_);
    auto file_lock = lock_file();
    // Picks up a session that another process stored while this one waited for its turn. Both
    // state locks end with this block, before the request goes out.
    reload_if_changed();
    if (!state_.session) throw NetError::not_signed_in();
    old = *state_.session;
  }
  // Another refresh stored a new session meanwhile: its token is the only
  // one the service still takes, and the one we saw would revoke it.
  if (old.refresh_token != seen.refresh_token && (force || !expires_soon(old))) return old;

  boost::json::object body;
  body["refresh_token"] = old.refresh_token;
  // Sent without a bearer, since the access token may have expired; the refresh token in the body
  // stands for the session.
  auto answer = request("POST", "/v1/auth/refresh", boost::json::value(std::move(body)), old.account_id, std::nullopt);
  Session fresh = session_from_answer(answer, old.account_id);
  std::optional<NetError> failure;
  {
    std::lock_guard lock(mu_);
    auto file_lock = lock_file();
    try {
      reload_if_changed();
      state_.session = fresh;
      write_state();
      return fresh;
    } catch (const NetError& e) {
      // The service has already answered with a new session here, so the error is held back until
      // it is clear whether that session was kept.
      failure = e;
    }
  }
  // If the write failed but the new session is held in memory, this client can go on with it. If
  // the reload threw, the new session was never set and the error goes out.
  auto now_held = session();
  if ((now_held ? std::optional(now_held->refresh_token) : std::nullopt) == std::optional(fresh.refresh_token))
    return fresh;
  throw *failure;
}

// Sends at most twice. The second try is signed afresh, with a new time and the new session; if
// that is refused too, the error reaches the caller.
boost::json::value Client::authed_request(std::string_view method, std::string_view path,
                                          const std::optional<boost::json::value>& body) {
  Session s = fresh_session(false);
  try {
    return request(method, path, body, s.account_id, s.access_token);
  } catch (const NetError& e) {
    if (!token_refused(e)) throw;
  }
  // Passing the refused session lets refresh_from() notice that another thread has replaced it
  // already, and use that one without a further refresh.
  s = refresh_from(s, true);
  return request(method, path, body, s.account_id, s.access_token);
}

// Gives the server's base URL and headers signed for a GET of "/v1/ws" with no body; they fit no
// other path. The URL is checked first, so an unacceptable one stops this before a refresh.
std::pair<std::string, Headers> Client::ws_request() {
  auto url = server();
  require_secure_server_url(url);
  Session s = fresh_session(false);
  auto headers = signed_headers("GET", "/v1/ws", "", s.account_id);
  headers.emplace_back("authorization", "Bearer " + s.access_token);
  return {url, std::move(headers)};
}

Headers Client::connect_headers(std::string_view method, std::string_view path) {
  Session s = fresh_session(false);
  // Signed over an empty body, so the headers suit only a request without one, with this same
  // method and path.
  auto headers = signed_headers(method, path, "", s.account_id);
  headers.emplace_back("authorization", "Bearer " + s.access_token);
  return headers;
}

}  // namespace j8::z8uze
