// Sign-in (passkey ceremony, cloud and direct join codes), sign-out,
// moving to another server, and the root pin of a first adopted roster.
#include <thread>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/text/quote.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/client_detail.hpp"
#include "remote/net/z8uze/codes.hpp"

// begin_sign_in reads the service's answer through this table. Each text is a JSON member name
// paired with the field it fills, so a field can be renamed freely, but a text only together with
// the service.
template <>
struct j8::json::Record<j8::z8uze::AuthRequest> {
  using T = j8::z8uze::AuthRequest;
  static constexpr std::string_view name = "AuthRequest";
  static constexpr auto members =
      std::make_tuple(field("req_id", &T::req_id), field("ceremony_url", &T::ceremony_url),
                      field("fingerprint", &T::fingerprint), field("expires_in", &T::expires_in));
};

namespace j8::z8uze {

namespace {

// Shared first half of both joins: gives a client without a session, or throws before any code is
// redeemed. With a path the state comes from that file and the vault; without one the client is
// made from server and name alone and the vault goes unused.
std::shared_ptr<Client> client_for_join(const std::optional<std::filesystem::path>& path, const std::string& server,
                                        const std::string& name, std::shared_ptr<KeyVault> vault) {
  if (!valid_device_name(name)) throw NetError::invalid("invalid device name");
  auto c = path ? Client::open_with_vault(*path, server, name, std::move(vault)) : Client::create(server, name);
  if (c->session()) throw NetError::invalid("this computer already belongs to an J8 account");
  // An opened state can carry a server of its own. The two texts are compared character for
  // character.
  if (c->server() != server) throw NetError::invalid("state file belongs to another server");
  return c;
}

}  // namespace

AuthRequest Client::begin_sign_in(const std::string& kind, const std::optional<std::string>& bootstrap) {
  // Drops what an earlier attempt left and records the kind before the request goes out, so both
  // changes stand even when the request throws. pin_root looks at the kind later.
  change([&](State& s) {
    s.pairing.reset();
    s.auth_kind = kind;
  });
  boost::json::object body;
  body["kind"] = kind;
  body["device"] = device_descriptor("linux");
  // For every other kind a given bootstrap is left out without an error.
  if (kind == "signup" && bootstrap) body["bootstrap"] = *bootstrap;
  auto answer = request("POST", "/v1/auth/begin", boost::json::value(std::move(body)), "-", std::nullopt);
  try {
    return json::from_value<AuthRequest>(answer);
  } catch (const std::exception& e) {
    throw NetError::json(e.what());
  }
}

// Asks once and does not wait. "pending" gives a result without a session, "done" one with it, and
// "failed", an unknown status or a missing one throws.
PollResult Client::poll_sign_in(const std::string& req_id) {
  boost::json::object body;
  body["req_id"] = req_id;
  auto answer = request("POST", "/v1/auth/poll", boost::json::value(std::move(body)), "-", std::nullopt);
  auto status = detail::string_member(answer, "status");
  if (status == "pending") return {};
  if (status == "failed") {
    throw NetError::invalid(fmt::format("sign-in failed: {}", detail::string_member(answer, "error").value_or("?")));
  }
  if (status != "done") {
    throw NetError::invalid(fmt::format("unexpected poll status {}",
                                        status ? "Some(" + text::debug_quoted(*status) + ")" : std::string("None")));
  }
  auto account = detail::string_member(answer, "account_id");
  if (!account) throw NetError::invalid("no account");
  Session s = session_from_answer(answer, *account);
  // Storing comes before returning, so when it throws the caller gets the error and no session.
  store_session(s, detail::string_member(answer, "root"), device_id());
  return {s};
}

// Polls at once, then after each pause, until a session or an error other than 429 ends it. The
// limit is checked only after a pause, so at least one poll is made and the wait can overrun. With
// a limit of 5 s and instant "pending" answers it polls at 0, 2 and 4 s and throws at about 6 s.
Session Client::wait_for_sign_in(const std::string& req_id, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    std::chrono::seconds pause{2};
    try {
      auto r = poll_sign_in(req_id);
      if (r.session) return *r.session;
    } catch (const NetError& e) {
      // 429 means too many requests, so the ceremony may still succeed: poll more slowly instead
      // of giving up.
      if (!e.is_server(429)) throw;
      pause = std::chrono::seconds(10);
    }
    std::this_thread::sleep_for(pause);
    if (std::chrono::steady_clock::now() - start > limit)
      throw NetError::invalid("timed out waiting for the passkey ceremony");
  }
}

std::string Client::device_check_code() const { return device_check_code_text(device_id()); }

std::shared_ptr<Client> Client::join_with_code(const std::optional<std::filesystem::path>& path, std::string_view code,
                                               const std::string& name, const std::string& os,
                                               std::shared_ptr<KeyVault> vault) {
  auto cloud = parse_join_code_v2(code);
  auto c = client_for_join(path, cloud.server, name, std::move(vault));
  // When the check gives no account, an empty text is passed on instead of refusing here.
  auto account = check_invite_token(cloud.token).value_or("");
  c->redeem_join(cloud.token, cloud.secret, account, os, {});
  return c;
}

std::shared_ptr<Client> Client::join_through_shim(const std::string& shim,
                                                  const std::optional<std::filesystem::path>& path,
                                                  const DirectJoinCode& code, const std::string& name,
                                                  const std::string& os, std::shared_ptr<KeyVault> vault,
                                                  const std::optional<std::string>& host) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  bool ok = shim == "http://127.0.0.1:7315";
  if (!ok && shim.starts_with(prefix) && shim.size() > prefix.size()) {
    ok = std::all_of(shim.begin() + static_cast<std::ptrdiff_t>(prefix.size()), shim.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
  }
  if (!ok) throw NetError::invalid(fmt::format("the join shim must be on 127.0.0.1, not {}", shim));
  auto text = write_join_code_v3(code);
  auto c = client_for_join(path, shim, name, std::move(vault));
  auto account = check_invite_token(code.token).value_or("");
  // The whole code, written back to its text form, travels in a header, in addition to the token
  // and secret passed as arguments.
  Headers extra{{std::string(kJoinHeader), text}};
  // Through a relay of this process the shim is still addressed by its own
  // port: it takes no other Host.
  if (host) extra.emplace_back("Host", *host);
  c->redeem_join(code.token, code.secret, account, os, extra);
  return c;
}

// The request goes first, while the session is still there to authorise it. Only a NetError is
// swallowed; any other exception leaves the session in place.
void Client::logout() {
  try {
    authed_request("POST", "/v1/auth/logout");
  } catch (const NetError&) {
    // The local sign-out goes on when the service cannot be reached or refuses.
  }
  change([](State& s) { s.session.reset(); });
}

// Works on a copy, so this client keeps its session. What belongs to the old server's sign-in is
// cleared and other state, such as the root, carries over. Trailing slashes are cut, so "host//"
// becomes "host".
std::shared_ptr<Client> Client::rebind(std::string server) const {
  State s = state();
  s.vault.reset();
  s.session.reset();
  s.pairing.reset();
  s.auth_kind.reset();
  while (!server.empty() && server.back() == '/') server.pop_back();
  s.server = std::move(server);
  return from_state(std::move(s), nullptr);
}

void Client::pin_root(const std::string& root) {
  change([&](State& s) {
    s.root = root;
    // Only the "email" kind ends here; any other recorded kind stays.
    if (s.auth_kind == "email") s.auth_kind.reset();
  });
}

}  // namespace j8::z8uze
