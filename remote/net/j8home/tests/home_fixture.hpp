// Devices with real keys, signed requests, and a store in a temporary
// folder, for the account server's tests and benchmark.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/crypto/x25519.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "remote/net/j8home/signing.hpp"
#include "remote/net/j8home/store.hpp"

namespace j8::home {
inline std::string sign_b64(const crypto::Ed25519KeyPair& key, std::string_view text) {
  return crypto::base64url_encode(crypto::ed25519_sign(key, crypto::as_bytes(text)));
}
}  // namespace j8::home

namespace j8::home::testing {

using j8::fs::test::TempDir;

struct TestDevice {
  crypto::Ed25519KeyPair ed;
  std::string id;
  std::string name;
  std::string x_pub;
  std::int64_t x_seq = 1;
  std::string x_sig;
  std::string access;   // the session's access token
  std::string refresh;  // the session's refresh token

  explicit TestDevice(std::string device_name = "Test device") : name(std::move(device_name)) {
    ed = crypto::ed25519_generate();
    id = crypto::base64url_encode(ed.public_key);
    x_pub = crypto::base64url_encode(crypto::x25519_generate().public_key);
    x_sig = sign_b64(ed, x25519_binding_text(static_cast<std::uint32_t>(x_seq), x_pub));
  }

  EnrolmentRequest enrolment() const { return {name, "linux", id, x_pub, x_seq, x_sig}; }
  boost::json::object enrolment_object() const {
    boost::json::object o;
    o["name"] = name;
    o["os"] = "linux";
    o["ed_pub"] = id;
    o["x_pub"] = x_pub;
    o["x_seq"] = x_seq;
    o["x_sig"] = x_sig;
    return o;
  }
  void take_session(const boost::json::object& s) {
    access = std::string(s.at("access_token").as_string());
    refresh = std::string(s.at("refresh_token").as_string());
  }

  // A request signed as the account client signs it; a fresh time stamp
  // (and so a fresh signature) each call unless `ts` is given.
  HomeRequest sign(std::string method, std::string target, std::string body, std::string_view account,
                   std::optional<std::int64_t> ts = std::nullopt) const {
    // Two requests alike in every signed part would carry the same
    // signature (and the second be a replay): every time stamp is new.
    static std::atomic<std::int64_t> last{0};
    HomeRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.authorization = "Bearer " + access;
    r.device = id;
    std::int64_t stamp = ts.value_or(0);
    if (!ts) {
      std::int64_t prev = last.load();
      do {
        stamp = std::max(unix_millis_now(), prev + 1);
      } while (!last.compare_exchange_weak(prev, stamp));
    }
    r.timestamp = std::to_string(stamp);
    std::string digest = crypto::hex_encode(crypto::sha256(crypto::as_bytes(r.body)));
    r.signature = sign_b64(ed, format_signed_statement(r.method, r.target, *r.timestamp, digest, account));
    return r;
  }
};

inline std::string redeem_body(const TestDevice& d, const std::string& token, std::int64_t ts) {
  std::string hash = crypto::base64url_encode(crypto::sha256(crypto::as_bytes(token)));
  boost::json::object b;
  b["token"] = token;
  b["device"] = d.enrolment_object();
  b["pair_proof"] = crypto::base64url_encode(crypto::random_bytes(32));
  b["ts"] = ts;
  b["sig"] = sign_b64(d.ed, join_text(hash, d.id, ts));
  return boost::json::serialize(b);
}

inline std::string approve_body(const TestDevice& approver, const TestDevice& target, std::string_view account,
                                std::string_view root) {
  boost::json::object b;
  b["cert"] = sign_b64(approver.ed, approval_text(account, target.id, target.name, approver.id));
  boost::json::object confirm;
  confirm["root"] = root;
  confirm["by"] = approver.id;
  confirm["mac"] = crypto::base64url_encode(crypto::random_bytes(32));
  b["confirm"] = confirm;
  return boost::json::serialize(b);
}

inline std::string revoke_body(const TestDevice& by, std::string_view target, std::string_view account,
                               std::int64_t ts) {
  boost::json::object b;
  b["ts"] = ts;
  b["sig"] = sign_b64(by.ed, revocation_text(account, target, ts, by.id));
  return boost::json::serialize(b);
}

inline boost::json::object body_of(const HomeResponse& r) { return r.body; }

// The error code of a refusal; "(none)" for an answer without one.
inline std::string code_of(const HomeResponse& r) {
  auto* e = r.body.if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : std::string("(none)");
}

// A store with an account whose owner is `owner`, and helpers that run the
// invite, redeem and approve round.
struct Account {
  std::shared_ptr<HomeStore> store;
  TestDevice owner{"Owner"};
  std::string id;

  void create(const std::filesystem::path& folder, HomeOptions options = {}) {
    store = HomeStore::open(folder, std::move(options));
    auto made = store->create_account(owner.enrolment(), "127.0.0.1");
    id = made.account;
    owner.take_session(made.session);
  }

  HomeResponse call(const TestDevice& d, std::string method, std::string target, std::string body = {}) {
    auto r = store->handle_request(d.sign(std::move(method), std::move(target), std::move(body), id));
    if (r.written) r.body = boost::json::parse(*r.written).as_object();
    return r;
  }

  std::string invite() {
    auto r = call(owner, "POST", "/v1/devices/invite", "{}");
    auto* token = r.body.if_contains("token");
    return token && token->is_string() ? std::string(token->as_string()) : std::string();
  }

  // Redeems an invite for `d` (status "pending") and keeps its session.
  HomeResponse join(TestDevice& d, const std::string& ip = "10.0.0.9") {
    HomeRequest r;
    r.method = "POST";
    r.target = "/v1/join/redeem";
    r.body = redeem_body(d, invite(), unix_millis_now());
    r.peer = ip;
    auto resp = store->handle_request(r);
    if (resp.status == 201) d.take_session(resp.body);
    return resp;
  }

  HomeResponse approve(const TestDevice& d) {
    return call(owner, "POST", "/v1/devices/" + d.id + "/approve", approve_body(owner, d, id, owner.id));
  }
};

}  // namespace j8::home::testing
