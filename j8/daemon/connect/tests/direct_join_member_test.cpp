// The joining computer's shim steps against a stand-in owner: what reaches
// the owner's computer, what the shim answers itself, and what it keeps.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "j8/daemon/connect/direct_join_member.hpp"
#include "remote/net/z8uze/device_keys.hpp"

namespace j8::daemon::connect {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using j8::connect::JoinReply;
using j8::connect::JoinRequest;
using j8::connect::JoinRequestType;
using j8::connect::JoinTarget;

// The redeem body must carry the same token as the join code, so both are built from this constant
// and a mismatch has to be made on purpose.
const std::string kToken = "j8i1.AbCdEfGhIjKlMnOpQrStUv." + std::string(32, 'x');

// Every call makes new owner keys and new random bytes, so two codes are never interchangeable. A
// test that compares the owner's key later has to parse the same code string that it sent.
std::string direct_code() {
  auto owner = z8uze::DeviceKeys::generate();
  auto code = z8uze::make_direct_join_code(kToken, crypto::random_array<16>(), owner, {{{192, 168, 1, 2}, 7317}});
  return z8uze::write_join_code_v3(code);
}

// An empty device leaves the whole "device" object out instead of writing an empty key, which
// gives the case of a redeem that names no device.
std::string redeem_body(const std::string& token, const std::string& device) {
  bj::object o;
  o["token"] = token;
  if (!device.empty()) o["device"] = bj::object{{"ed_pub", device}};
  return bj::serialize(o);
}

// A stand-in owner that answers every join request with `reply` (or fails
// when `failure` is set) and keeps what it was sent.
struct Owner {
  JoinReply reply{201, R"({"account_id":"a"})"};
  std::optional<std::string> failure;
  std::vector<JoinRequest> sent;
  std::vector<JoinTarget> targets;

  // The closure keeps a pointer to this Owner and reads reply and failure when it is called. Tests
  // can therefore set both after the exchange was handed over, but the Owner must stay where it
  // is.
  JoinExchange exchange() {
    return [this](JoinTarget t, JoinRequest r) -> asio::awaitable<JoinReply> {
      // The request is recorded before a failure is thrown, so an exchange that fails still counts
      // as sent.
      targets.push_back(t);
      sent.push_back(r);
      if (failure) throw j8::Error(*failure);
      co_return reply;
    };
  }
};

// The context points at the slot, and its callbacks point at the owner and at the fixture itself,
// so a Fixture must not be copied or moved. ctx is declared last and is therefore destroyed before
// what it refers to.
struct Fixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("j8-direct-join-member-" + std::to_string(::getpid()));
  PendingJoinSlot slot;
  Owner owner;
  std::vector<Bootstrap> remembered;
  JoinShimContext ctx;
  Fixture() {
    ctx.data_dir = dir;
    ctx.pending = &slot;
    ctx.exchange = owner.exchange();
    ctx.remember_owner = [this](const Bootstrap& b) { remembered.push_back(b); };
  }
  // Runs one redeem to its end on a runtime of its own. No header at all and a header with a bad
  // value are different inputs, hence the optional.
  http::Response redeem(std::optional<std::string> header, std::string body) {
    http::Headers h;
    if (header) h.add("x-j8-join", *header);
    async::Runtime rt;
    return rt.block_on(shim_redeem(ctx, h, std::move(body)));
  }
  // Asks the gate on behalf of the fixed account "acct", which reappears in the answer the gate
  // writes itself. An empty result lets the request go on.
  std::optional<http::Response> gate(std::string device, std::string method, std::string path) {
    async::Runtime rt;
    std::optional<std::string> account = "acct";
    return rt.block_on(pending_join_gate(ctx, account, std::move(device), std::move(method), std::move(path)));
  }
};

// A missing field and one that is not a string both give an empty text, so a failed comparison
// shows up as an ordinary mismatch. The body has to be a JSON object.
std::string field(const http::Response& r, const char* name) {
  auto v = bj::parse(r.body);
  const auto* f = v.as_object().if_contains(name);
  return f && f->is_string() ? std::string(f->get_string()) : std::string();
}

// The checks run in steps: a readable header, then a valid code, then a body that fits it. A
// control character in the header counts as no code, while "j8j2.AAAA" is read and rejected as a
// code. A missing device, another token and a body that is no JSON share one message.
TEST(ShimRedeem, RefusalsSendNothingToTheOwner) {
  const std::string code = direct_code();
  struct Case {
    std::optional<std::string> header;
    std::string body;
    std::string error, message;
  } cases[] = {
      {std::nullopt, redeem_body(kToken, "dev"), "bad_request", "a Direct redeem needs the join code"},
      {code + "\x01", redeem_body(kToken, "dev"), "bad_request", "a Direct redeem needs the join code"},
      {"j8j2.AAAA", redeem_body(kToken, "dev"), "bad_join_code", "that is not a valid J8 join code"},
      {"not a code", redeem_body(kToken, "dev"), "bad_join_code", "that is not a valid J8 join code"},
      {code, redeem_body(kToken, ""), "bad_request", "the redeem does not match the join code"},
      {code, redeem_body("j8i1.Other." + std::string(32, 'y'), "dev"), "bad_request",
       "the redeem does not match the join code"},
      {code, "not json", "bad_request", "the redeem does not match the join code"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.redeem(c.header, c.body);
    EXPECT_EQ(r.status, 400u) << c.message;
    EXPECT_EQ(field(r, "error"), c.error);
    EXPECT_EQ(field(r, "message"), c.message);
    EXPECT_TRUE(f.owner.sent.empty()) << c.message;
    EXPECT_FALSE(f.slot.for_device("dev"));
  }
}

// A pending join and the owner's addresses are kept on success alone. With 201 both are stored; a
// 409 is passed on and leaves no trace; an exchange that throws becomes a 503 carrying the text of
// the exception.
TEST(ShimRedeem, TheOwnersAnswerDecidesWhatIsKept) {
  const std::string code = direct_code();
  // Parsed from the very string that is sent, since its key is compared below with the one
  // remembered.
  const auto parsed = z8uze::parse_join_code_v3(code);
  struct Case {
    JoinReply reply;
    std::optional<std::string> failure;
    unsigned status;
    bool kept;
  } cases[] = {
      {{201, R"({"account_id":"a"})"}, std::nullopt, 201, true},
      {{409, R"({"error":"invite_used"})"}, std::nullopt, 409, false},
      {{}, "could not reach the owner's computer to join: 192.168.1.2:7317: timed out", 503, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.owner.reply = c.reply;
    f.owner.failure = c.failure;
    const std::string body = redeem_body(kToken, "dev");
    auto r = f.redeem(code, body);
    EXPECT_EQ(r.status, c.status);
    // One request is expected in the failing case as well: the shim tries the exchange once and
    // does not repeat it.
    ASSERT_EQ(f.owner.sent.size(), 1u);
    EXPECT_EQ(f.owner.sent[0].type, JoinRequestType::Redeem);
    EXPECT_EQ(f.owner.sent[0].body, body);  // exactly as received
    EXPECT_EQ(f.owner.targets[0].token, kToken);
    EXPECT_EQ(f.owner.targets[0].addresses.at(0).port(), 7317);
    if (c.failure) {
      EXPECT_EQ(field(r, "error"), "home_unreachable");
      EXPECT_EQ(field(r, "message"), *c.failure);
    } else {
      EXPECT_EQ(r.body, c.reply.body);  // the owner's answer, unchanged
    }
    EXPECT_EQ(f.slot.for_device("dev").has_value(), c.kept);
    EXPECT_EQ(f.remembered.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      // The remembered owner key comes from the join code, not from the owner's answer, which here
      // contains just an account id.
      EXPECT_EQ(f.remembered[0].mac_ed, z8uze::b64(parsed.mac_ed));
      EXPECT_EQ(f.remembered[0].addrs, std::vector<std::string>{"192.168.1.2:7317"});
    }
  }
}

// While a join is pending the gate asks the owner first. "pending" allows a GET of the device's
// own record and refuses the rest with 403, even another method on that path. "approved" lets the
// request go on. Another status or an unreadable body in a 200 answer counts as revoked, so doubt
// never opens the gate. Devices other than the pending one cause no poll.
TEST(PendingJoinGate, TheOwnersStatusDecidesTheAnswer) {
  struct Case {
    std::string device, method, path;
    JoinReply reply;
    std::optional<std::string> failure;
    std::optional<unsigned> status;  // none: the request goes on
    std::string error;
    std::size_t polls;
  } cases[] = {
      {"dev", "GET", "/v1/devices/self", {200, R"({"status":"pending"})"}, {}, 200, "", 1},
      {"dev", "GET", "/v1/devices", {200, R"({"status":"pending"})"}, {}, 403, "device_not_approved", 1},
      {"dev", "POST", "/v1/devices/self", {200, R"({"status":"pending"})"}, {}, 403, "device_not_approved", 1},
      {"dev", "GET", "/v1/devices", {200, R"({"status":"approved"})"}, {}, std::nullopt, "", 1},
      {"dev", "GET", "/v1/devices", {200, R"({"status":"revoked"})"}, {}, 403, "device_revoked", 1},
      {"dev", "GET", "/v1/devices", {200, "not json"}, {}, 403, "device_revoked", 1},
      {"dev", "GET", "/v1/devices", {429, R"({"error":"rate_limited"})"}, {}, 429, "rate_limited", 1},
      {"dev", "GET", "/v1/devices", {}, "io: early eof", 503, "home_unreachable", 1},
      {"another", "GET", "/v1/devices", {200, R"({"status":"pending"})"}, {}, std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The deadline lies a full pending life ahead, so expiry plays no part in these cases.
    f.slot.put(PendingJoin{z8uze::parse_join_code_v3(direct_code()), "dev",
                           std::chrono::steady_clock::now() + kPendingJoinLife, false});
    f.owner.reply = c.reply;
    f.owner.failure = c.failure;
    auto r = f.gate(c.device, c.method, c.path);
    EXPECT_EQ(f.owner.sent.size(), c.polls) << c.path << " " << c.reply.body;
    if (c.polls) {
      EXPECT_EQ(f.owner.sent[0].type, JoinRequestType::Status);
      EXPECT_EQ(f.owner.sent[0].body, R"({"device":"dev"})");
    }
    // Has to stop the test on a mismatch, because both optionals are dereferenced after it.
    ASSERT_EQ(r.has_value(), c.status.has_value()) << c.reply.body;
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status) << c.reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(field(*r, "error"), c.error);
    }
    if (*c.status == 200) {
      // The shim writes this answer itself: the owner sent just a status, and the account and
      // device id are added from the request and the slot.
      EXPECT_EQ(r->body, R"({"account":"acct","root":null,"device":{"id":"dev","status":"pending"}})");
    }
  }
}

// Approval is remembered, so two requests cost one poll. An expired join is dropped without asking
// the owner, and the request goes on as if no join were pending.
TEST(PendingJoinGate, ApprovedOnceAskedOnceExpiredNeverAsked) {
  Fixture f;
  f.slot.put(PendingJoin{z8uze::parse_join_code_v3(direct_code()), "dev",
                         std::chrono::steady_clock::now() + kPendingJoinLife, false});
  f.owner.reply = {200, R"({"status":"approved"})"};
  EXPECT_FALSE(f.gate("dev", "GET", "/v1/devices"));
  EXPECT_FALSE(f.gate("dev", "GET", "/v1/devices"));
  EXPECT_EQ(f.owner.sent.size(), 1u);

  Fixture g;
  // The deadline is the present moment, so it has been reached by the time the gate looks at it.
  g.slot.put(PendingJoin{z8uze::parse_join_code_v3(direct_code()), "dev", std::chrono::steady_clock::now(), false});
  EXPECT_FALSE(g.gate("dev", "GET", "/v1/devices"));
  EXPECT_TRUE(g.owner.sent.empty());
  EXPECT_FALSE(g.slot.for_device("dev"));
}

}  // namespace
}  // namespace j8::daemon::connect
