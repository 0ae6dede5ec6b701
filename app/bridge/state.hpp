// What the bridge's commands share for the whole run, each part behind its
// own lock. The Bridge owns it; commands hold it while they run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/bridge/link.hpp"
#include "app/bridge/login.hpp"
#include "app/bridge/presence.hpp"
#include "app/bridge/ws.hpp"
#include "app/core/command.hpp"
#include "base/crypto/ed25519.hpp"

namespace j8::platform {
class Keystore;
class PresenceVerifier;
}  // namespace j8::platform

namespace j8::app::bridge {

struct ApproverKeyCache {
  std::mutex mutex;
  std::optional<crypto::Ed25519KeyPair> key;
};

struct BridgeState {
  explicit BridgeState(AppContext& a) : app(a) {}
  AppContext& app;
  std::shared_ptr<platform::Keystore> keystore;
  std::shared_ptr<platform::PresenceVerifier> presence;
  std::shared_ptr<PresenceSlot> presence_slot = std::make_shared<PresenceSlot>();
  std::shared_ptr<WsTable> ws = std::make_shared<WsTable>();
  std::shared_ptr<LinkClient> http = make_link_client();
  SignInSlot sign_in;
  ApproverKeyCache approver_key;
};

}  // namespace j8::app::bridge
