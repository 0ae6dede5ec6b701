// Pairing codes, invites, join redemption and the approval of an invited
// computer.
#include <cstring>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/client_detail.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze {

namespace {

// Gives nothing for absent text, text that does not decode, and any length but 7. The same state
// field may hold a join's 16-byte secret, so callers decode a second time to tell that case from
// unreadable text.
std::optional<PairingSecret> seven_bytes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto b = unb64(*text);
  if (!b || b->size() != 7) return std::nullopt;
  PairingSecret out;
  std::memcpy(out.data(), b->data(), 7);
  return out;
}

}  // namespace

// The first look uses a copy of the state and takes no file lock; only when no usable secret is
// found does the slower path below make one. A stored secret gives the same code on each call,
// until something clears or replaces the pairing field.
std::optional<std::string> Client::pairing_code() {
  auto s = session();
  if (!s) return std::nullopt;
  auto id = device_id();
  auto st = state();
  if (st.pairing) {
    if (auto secret = seven_bytes(st.pairing)) return format_pairing_code(s->account_id, id, *secret);
    if (unb64(*st.pairing)) return std::nullopt;  // the 16-byte secret of a join
  }
  PairingSecret secret;
  try {
    std::lock_guard lock(mu_);
    auto file_lock = lock_file();
    reload_if_changed();
    // Look again after the reload: another thread or process may have stored a secret since the
    // copy was taken. Using that one keeps both showing the same code.
    if (auto held = seven_bytes(state_.pairing)) {
      secret = *held;
    } else if (state_.pairing && unb64(*state_.pairing)) {
      // Another process stored a join's secret meanwhile; keep it.
      return std::nullopt;
    } else {
      // Reached when the field is empty or holds text that does not decode; such text is
      // overwritten.
      secret = crypto::random_array<7>();
      state_.pairing = b64(secret);
    }
    write_state();
  } catch (const NetError&) {
    return std::nullopt;
  }
  return format_pairing_code(s->account_id, id, secret);
}

// The invite's secret is made here and is not part of the request: it leaves only in the join code
// and in the result. This client does not store it, so the caller must keep it for
// approve_invited().
NewInvite Client::create_invite(const std::optional<std::string>& name) {
  auto account = account_id();
  if (!account) throw NetError::not_signed_in();
  boost::json::object body;
  if (name) body["name"] = *name;
  auto answer = authed_request("POST", "/v1/devices/invite", boost::json::value(std::move(body)));
  auto token = detail::string_member(answer, "token");
  if (!token) throw NetError::invalid("no token in invite");
  auto token_account = check_invite_token(*token);
  if (!token_account || *token_account != *account) throw NetError::trust("server sent an invite for another account");
  NewInvite out;
  out.token = *token;
  out.secret = crypto::random_array<16>();
  out.join_code = write_join_code_v2({out.secret, out.token, server()});
  // 0 when the answer has no usable expiry.
  out.expires_at = detail::i64_member(answer, "expires_at");
  return out;
}

void Client::redeem_join(const std::string& token, const InviteSecret& secret, const std::string& account,
                         const std::string& os, const Headers& extra) {
  auto keys = device_keys();
  auto id = keys.device_id();
  auto ts = static_cast<std::int64_t>(now_ms());
  boost::json::object body;
  body["token"] = token;
  body["device"] = device_descriptor(os);
  // The new computer proves it holds the secret without sending it. The two "join" words stand
  // where approve_device() puts the root and the approver's id; approve_invited() must check with
  // the same words.
  body["pair_proof"] = make_pairing_confirm(secret, account, id, "join", "join");
  body["ts"] = ts;
  body["sig"] = keys.sign_b64(join_text(token_hash(token), id, ts));
  auto answer = request("POST", "/v1/join/redeem", boost::json::value(std::move(body)), "-", std::nullopt, extra);
  auto answered = detail::string_member(answer, "account_id");
  if (!answered || *answered != account) throw NetError::trust("server answered for another account");
  Session s = session_from_answer(answer, account);
  // The session and the secret are stored in one change, because confirmed_root() later needs this
  // secret to verify the approval.
  change([&](State& st) {
    st.session = s;
    st.pairing = b64(secret);
  });
}

void Client::approve_invited(const device_records::Device& device, const InviteSecret& secret,
                             std::string_view code) {
  auto account = account_id();
  if (!account) throw NetError::not_signed_in();
  if (device.status != "pending") throw NetError::trust("device is not pending");
  // Stays empty when the device sent no proof, so the check below decides that case too.
  std::string proof;
  if (device.enroll) {
    if (auto p = detail::string_member(*device.enroll, "pair_proof")) proof = *p;
  }
  if (!verify_pairing_confirm(secret, *account, device.id, "join", "join", proof)) {
    throw NetError::trust("this device did not prove it holds the invite's pairing secret: do NOT approve");
  }
  if (!verify_device_check_code(device.id, code)) {
    throw NetError::trust(
        "the confirmation code does not match the computer waiting to be added: do NOT approve (check the code "
        "shown on the new computer)");
  }
  approve_device(device, secret);
}

}  // namespace j8::z8uze
