// The store operations behind the HTTP routes and the sockets. Each runs
// inside a transaction (Txn) that the caller opened; a refusal is an answer
// (committed), a store error is an exception (rolled back).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "remote/net/j8home/store.hpp"
#include "remote/net/j8home/token.hpp"

namespace j8::home {

// The pure half of signed-request authentication, done before the store
// lock so that concurrent requests check their tokens and signatures in
// parallel: the token's claims at `now`, and whether the signature holds
// for the account the token names (any other account is refused anyway).
struct AuthPrecheck {
  std::int64_t now = 0;
  std::optional<Claims> claims;
  bool signature_ok = false;
};
// `tokens`, when given, keeps the tokens that passed.
AuthPrecheck precheck_request(const crypto::Key32& secret, const HomeRequest& r, std::int64_t now,
                              VerifiedTokens* tokens = nullptr);

// Signed-request authentication; `pre` when precheck_request ran with the
// transaction's time.
std::variant<CallerContext, HomeResponse> authenticate(Txn& t, const HomeRequest& r,
                                                       const AuthPrecheck* pre = nullptr);

// Device objects and the device list.
boost::json::object device_json(const Hub& hub, const HomeOptions& opt, const DeviceRow& row,
                                std::optional<std::string_view> viewer);
boost::json::object list_devices(Txn& t, std::string_view caller);
// The GET /v1/devices answer, already written; kept per caller while
// nothing changes.
HomeResponse device_list_answer(Txn& t, const std::string& caller);

// Sessions.
std::optional<boost::json::object> issue_session(Txn& t, std::string_view account, std::string_view device);
HomeResponse refresh_session(Txn& t, const HomeRequest& r);
HomeResponse logout(Txn& t, const CallerContext& c);
HomeResponse list_sessions(Txn& t);

// Sign-in and invites. sign_in_device gives the status, or a refusal code.
struct SignInRefusal {
  std::string code;
};
std::variant<std::string, SignInRefusal> sign_in_device(Txn& t, std::string_view account,
                                                        const EnrolmentRequest& e,
                                                        const boost::json::object& enroll);
HomeResponse create_invite(Txn& t, const CallerContext& c, std::string_view body, std::string_view account);
HomeResponse redeem_invite(Txn& t, const HomeRequest& r);
// Drops an invite nobody redeemed, so that it stops counting as live; true
// when there was one.
bool withdraw_invite(Txn& t, std::string_view token);
std::optional<std::string> parse_invite_token(std::string_view token);
std::string invite_hash(std::string_view token);
bool verify_join_signature(std::string_view ed_pub, std::string_view hash, std::int64_t ts, std::string_view sig);

// Approval, revocation, expiry.
HomeResponse decide_device(Txn& t, const CallerContext& c, std::string_view id, bool approve,
                           std::string_view body, std::string_view account);
HomeResponse leave(Txn& t, const CallerContext& c, std::string_view body, std::string_view account);
HomeResponse revoke_device(Txn& t, const DeviceRow& target, std::string_view by, std::int64_t ts,
                           std::string_view sig, std::optional<std::string_view> reason);
void expire_pending(Txn& t);

// Keys, candidates, signals.
HomeResponse rotate_x25519_key(Txn& t, const CallerContext& c, std::string_view body);
void on_socket_message(Txn& t, std::uint64_t connection, std::string_view text);

// The route table of the API.
HomeResponse dispatch(Txn& t, const HomeRequest& r, const AuthPrecheck* pre = nullptr);

// A body parsed as JSON; nothing when it is not JSON.
std::optional<boost::json::value> parse_json(std::string_view text);

}  // namespace j8::home
