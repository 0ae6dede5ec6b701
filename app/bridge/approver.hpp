// The approver: the app's own Ed25519 key (its seed in the system keystore,
// cached for the run), the checks on a request read from another computer,
// and approver_decide's three paths: this computer unsigned, a tailnet
// computer with a version-2 signature of the app's key after presence, an
// account computer with this daemon's version-3 signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/bridge/answers.hpp"
#include "app/bridge/state.hpp"

namespace j8::app::bridge {

inline constexpr std::string_view kKeystoreService = "ded.i8.stream";
inline constexpr std::string_view kApproverSeedUser = "approver_seed";

// ---- the key ----

// Blocking; holds the cache's lock while it reads or makes the key.
crypto::Ed25519KeyPair load_or_make_approver_key(BridgeState& s);
// {pubkey, fingerprint}
boost::json::value approver_info(BridgeState& s);
boost::asio::awaitable<boost::json::value> approver_reset(std::shared_ptr<BridgeState> s);

// ---- decisions ----

struct Decision {
  std::string ip, id, decision;
  bool remember = false;
  bool signed_ = false;
};
boost::asio::awaitable<boost::json::value> approver_decide(std::shared_ptr<BridgeState> s, Decision d);

// The dialog of an approval: title and message.
std::pair<std::string, std::string> approval_dialog_text(std::string_view caller, std::string_view scope,
                                                         std::string_view computer, std::string_view request,
                                                         bool remember);

}  // namespace j8::app::bridge
