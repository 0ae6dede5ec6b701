/*
 * Relays this computer's redeem of a direct join code to the owner's computer, then holds its
 * later requests back until the owner has decided. shim_redeem checks the code against the body,
 * sends the body on through ctx.exchange and, on a 2xx reply, puts a PendingJoin into the slot.
 * pending_join_gate finds that join by device, asks the owner through the same exchange and turns
 * the standing into an answer or a pass. The slot is the state the two share, so ctx.pending must
 * be set. Failures of the exchange become 503 replies and do not leave the coroutine.
 */
#include "j8/daemon/connect/direct_join_member.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "remote/net/j8home/direct/responses.hpp"
#include "remote/net/z8uze/device_keys.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
namespace bj = boost::json;
using home::direct::error_json_response;
using home::direct::json_response_no_store;
using j8::connect::JoinReply;
using j8::connect::JoinRequest;
using j8::connect::JoinRequestType;
using j8::connect::JoinTarget;

namespace {

// The result points into `keep`, so the caller's value must live as long as the pointer is read.
// Malformed JSON and valid JSON that is not an object both give null, which leaves callers one
// failure case.
const bj::object* parsed_object(std::string_view body, bj::value& keep) {
  boost::system::error_code ec;
  keep = bj::parse(body, ec);
  return ec ? nullptr : keep.if_object();
}

// Bytes of 0x80 and above fail whether char is signed (negative) or unsigned (over 126). An empty
// text passes and is left to the code parser.
bool readable_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

JoinTarget target_of(const z8uze::DirectJoinCode& code) {
  JoinTarget t;
  t.token = code.token;
  t.secret = code.secret;
  t.owner_ed = code.mac_ed;
  t.owner_x = code.mac_x;
  for (const auto& a : code.addrs) t.addresses.emplace_back(asio::ip::address_v4(a.ip), a.port);
  return t;
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// Replaces an earlier join whole, its approval included.
void PendingJoinSlot::put(PendingJoin join) {
  std::lock_guard lock(mu_);
  slot_ = std::move(join);
}

// Expiry is tested before the device, so an expired join is removed whichever device asks.
// Returning a copy lets the caller await the owner's reply without holding the lock.
std::optional<PendingJoin> PendingJoinSlot::for_device(std::string_view device) {
  std::lock_guard lock(mu_);
  if (!slot_) return std::nullopt;
  if (slot_->expiry <= std::chrono::steady_clock::now()) {
    slot_.reset();
    return std::nullopt;
  }
  if (slot_->device != device) return std::nullopt;
  return slot_;
}

// Leaves the expiry as it was, and does nothing if the slot is empty by now.
void PendingJoinSlot::mark_approved() {
  std::lock_guard lock(mu_);
  if (slot_) slot_->approved = true;
}

void PendingJoinSlot::clear() {
  std::lock_guard lock(mu_);
  slot_.reset();
}

JoinExchange network_join_exchange() {
  return [](JoinTarget target, JoinRequest request) {
    return j8::connect::send_join_request(std::move(target), std::move(request));
  };
}

// Each step hands null to the next, so a missing or mistyped level ends in the empty text, which
// shim_redeem rejects.
std::string redeem_device_text(std::string_view body) {
  bj::value keep;
  const auto* o = parsed_object(body, keep);
  const auto* d = o ? o->if_contains("device") : nullptr;
  const auto* dev = d ? d->if_object() : nullptr;
  const auto* key = dev ? dev->if_contains("ed_pub") : nullptr;
  return key && key->is_string() ? std::string(key->get_string()) : std::string();
}

// A missing or non-text token does not match, even against an empty `token`.
bool redeem_token_matches(std::string_view body, std::string_view token) {
  bj::value keep;
  const auto* o = parsed_object(body, keep);
  const auto* t = o ? o->if_contains("token") : nullptr;
  return t && t->is_string() && std::string_view(t->get_string()) == token;
}

// Fails closed: an unreadable body, a missing status or an unknown word counts as refused.
JoinStanding join_standing(std::string_view body) {
  bj::value keep;
  const auto* o = parsed_object(body, keep);
  const auto* s = o ? o->if_contains("status") : nullptr;
  if (!s || !s->is_string()) return JoinStanding::refused;
  if (s->get_string() == "pending") return JoinStanding::pending;
  if (s->get_string() == "approved") return JoinStanding::approved;
  return JoinStanding::refused;
}

// `ctx` and `headers` are references held across the await, so the caller must keep both alive
// until the coroutine ends.
asio::awaitable<http::Response> shim_redeem(const JoinShimContext& ctx, const http::Headers& headers, std::string body) {
  auto header = headers.get("x-j8-join");
  if (!header || !readable_header(*header))
    co_return error_json_response(400, "bad_request", "a Direct redeem needs the join code");
  z8uze::DirectJoinCode code;
  try {
    code = z8uze::parse_join_code_v3(*header);
  } catch (const std::exception&) {
    co_return error_json_response(400, "bad_join_code", "that is not a valid J8 join code");
  }
  std::string device = redeem_device_text(body);
  // The token ties the body to the code in the header, whose addresses decide where the redeem
  // goes. The device text is needed as well, since the slot is looked up by it.
  if (device.empty() || !redeem_token_matches(body, code.token))
    co_return error_json_response(400, "bad_request", "the redeem does not match the join code");

  JoinReply reply;
  try {
    JoinRequest redeem{JoinRequestType::Redeem, body};
    auto sent = ctx.exchange(target_of(code), std::move(redeem));
    reply = co_await std::move(sent);
  } catch (const std::exception& e) {
    co_return error_json_response(503, "home_unreachable", e.what());
  }
  // A refused redeem changes neither the remembered owner nor the slot; the owner's reply is
  // passed back in both cases.
  if (is_2xx(reply.status)) {
    Bootstrap owner{z8uze::b64(code.mac_ed), z8uze::b64(code.mac_x), {}};
    for (const auto& a : code.addrs)
      owner.addrs.push_back(fmt::format("{}.{}.{}.{}:{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port));
    if (ctx.remember_owner) ctx.remember_owner(owner);
    // The join starts unapproved and lasts 600 seconds, ten minutes, from the accepted redeem.
    ctx.pending->put(PendingJoin{code, device, std::chrono::steady_clock::now() + kPendingJoinLife, false});
  }
  co_return json_response_no_store(reply.status, std::move(reply.body));
}

// While the join is undecided each call costs one exchange with the owner; once it is approved,
// calls pass without one.
asio::awaitable<std::optional<http::Response>> pending_join_gate(const JoinShimContext& ctx,
                                                                 std::optional<std::string> account,
                                                                 std::string device_id, std::string method,
                                                                 std::string path) {
  auto join = ctx.pending->for_device(device_id);
  // No join here also covers an expired one and one that belongs to another device.
  if (!join || join->approved) co_return std::nullopt;
  bj::object ask;
  ask["device"] = device_id;
  JoinReply reply;
  try {
    JoinRequest poll{JoinRequestType::Status, j8::json::write_compact(ask)};
    auto sent = ctx.exchange(target_of(join->code), std::move(poll));
    reply = co_await std::move(sent);
  } catch (const std::exception& e) {
    co_return error_json_response(503, "home_unreachable", e.what());
  }
  // The owner's error goes back unchanged and the join stays in the slot, so the next request asks
  // again.
  if (!is_2xx(reply.status)) co_return json_response_no_store(reply.status, std::move(reply.body));
  switch (join_standing(reply.body)) {
    case JoinStanding::pending: {
      // While waiting, only this exact method and path get a 200, with a record built here instead
      // of the owner's.
      if (method != "GET" || path != "/v1/devices/self")
        co_return error_json_response(403, "device_not_approved", "waiting for the owner to approve this computer");
      bj::object record;
      record["account"] = account ? bj::value(*account) : bj::value(nullptr);
      record["root"] = nullptr;
      bj::object d;
      d["id"] = device_id;
      d["status"] = "pending";
      record["device"] = std::move(d);
      co_return json_response_no_store(200, j8::json::write_compact(record));
    }
    case JoinStanding::approved:
      ctx.pending->mark_approved();
      co_return std::nullopt;
    case JoinStanding::refused:
      break;
  }
  // Only the refused case gets here. The slot is not cleared, so later requests poll again until
  // the join expires.
  co_return error_json_response(403, "device_revoked", "this computer was not accepted into the account");
}

}  // namespace j8::daemon::connect
