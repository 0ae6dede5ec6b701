/*
 * Runs both ends of the device list exchange between computers of one account. The loop visits the
 * roster's peers in turn; for each, gossip_with_peer posts the held statement, offers a list in
 * the answer to HeldRoster::accept, and posts its own list in a second request if the peer wants
 * it. serve_gossip is the receiving end: it checks the caller, reads the body and leaves the
 * decision to HeldRoster::receive_gossip. Work on the held roster goes to the blocking pool, and a
 * replaced list raises the changed notice, which wakes the loop for another round.
 */
#include "j8/daemon/connect/gossip.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/road/caller.hpp"
#include "base/http/error_response.hpp"
#include "base/http/head.hpp"
#include "remote/net/z8uze/client.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kGossipLog = "j8::daemon::connect::gossip";

http::Response json_no_store(unsigned status, const json::value& body) {
  auto r = http::Response::json(status, body);
  r.headers.set("cache-control", "no-store");
  return r;
}

http::Response refusal(unsigned status, std::string_view code, std::string_view message) {
  return json_no_store(status, json::object{{"error", code}, {"message", message}});
}

// Gives "403 Forbidden", or the bare number when the status has no known reason phrase.
std::string status_text(unsigned status) {
  auto reason = http::reason_phrase(status);
  std::string out = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") out += " " + std::string(reason);
  return out;
}

}  // namespace

// transport, peer and body are references, so the caller must keep them alive until the awaitable
// finishes; path is the coroutine's own copy.
asio::awaitable<PeerAnswer> direct_peer_request(DialTransport& transport, const RosterPeer& peer, std::string path,
                                                const json::value& body) {
  http::Request request;
  request.method = http::Method::post;
  request.method_name = "POST";
  request.target = path;
  request.headers.set("host", "j8-direct");
  request.headers.set("content-type", "application/json");
  std::string text = j8::json::write_compact(body);
  // The length is taken before the text is moved into the request.
  request.headers.set("content-length", std::to_string(text.size()));
  request.set_body(std::move(text));

  auto exchange = transport.forward(request, peer, path);
  auto answered = co_await async::with_timeout(kPeerRequestBudget, std::move(exchange));
  if (!answered) co_return std::string("timed out");
  http::Response& r = *answered;
  if (r.status < 200 || r.status > 299) co_return peer.name + " answered " + status_text(r.status);
  // Checked before parsing, so an oversized body does not reach the JSON parser. The message
  // spells out the value of kPeerAnswerLimit, so the two must change together.
  if (r.body.size() > kPeerAnswerLimit) co_return std::string("the answer is larger than 262144 bytes");
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) co_return ec.message();
  co_return v;
}

asio::awaitable<std::variant<bool, std::string>> gossip_with_peer(HeldRoster& held, z8uze::Client& client,
                                                                  DialTransport& transport, const RosterPeer& peer) {
  auto read_mine = [&held] { return held.current(); };
  auto mine = co_await async::run_blocking(std::move(read_mine));
  if (!mine) co_return std::string("this computer holds no signed device list yet");
  // The first request carries the statement alone. With epoch 5 here and 7 at the peer, the answer
  // brings the peer's list; with 7 here and 5 there, it sets want and the list follows in the
  // second request.
  json::value first = json::object{{"statement", device_records::roster_statement_value(mine->first)}};
  const std::string path = "/v1/direct/gossip";
  auto answer = co_await direct_peer_request(transport, peer, path, first);
  if (auto* why = std::get_if<std::string>(&answer)) co_return *why;
  auto a = read_gossip_answer(std::get<json::value>(answer));
  if (!a) co_return std::string("the answer is not a JSON object");

  bool learnt = false;
  if (a->statement && a->list) {
    auto offer = [&held, &client, list = json::value(*a->list), s = *a->statement]() -> std::optional<AcceptResult> {
      // The owner's computer signs its own list and takes none from peers, and an equal or older
      // epoch has nothing to teach. accept() checks the epoch again under the record's lock.
      if (held.is_home() || held.epoch() >= s.epoch) return std::nullopt;
      return held.accept(client, list, s);
    };
    auto taken = co_await async::run_blocking(std::move(offer));
    if (taken) {
      if (auto* why = std::get_if<std::string>(&*taken)) {
        // A refused list does not end the exchange: the peer may still want ours.
        log::warn(kGossipLog, "Z8 Idadar: {} sent a device list that does not verify: {}", peer.name, *why);
      } else if (std::get<Accepted>(*taken) == Accepted::replaced) {
        learnt = true;
        // accept() leaves the notice for a replaced list to its caller.
        held.changed().raise();
      }
    }
  }

  if (a->want) {
    // Statement and list come from the one snapshot taken at the start, so they belong together
    // even if the held list has changed since.
    json::value second = json::object{{"statement", device_records::roster_statement_value(mine->first)},
                                      {"list", mine->second}};
    auto sent = co_await direct_peer_request(transport, peer, path, second);
    if (auto* why = std::get_if<std::string>(&sent)) co_return *why;
  }
  co_return learnt;
}

asio::awaitable<void> run_roster_gossip_loop(GossipLoop loop) {
  if (!loop.client || !loop.held || !loop.roster || !loop.transport) co_return;
  const std::string self = loop.roster->self_id();
  for (;;) {
    // Read before the round, so that a change raised while peers are being visited makes the wait
    // below return at once instead of being missed.
    const std::uint64_t seen = loop.held->changed().generation();
    const auto peers = loop.roster->sorted_entries();
    for (const auto& peer : peers) {
      if (peer.id == self || !loop.has_lan_address(peer.id)) continue;
      auto exchange = gossip_with_peer(*loop.held, *loop.client, *loop.transport, peer);
      // One limit covers both requests of an exchange, so a silent peer holds up the others for no
      // longer than this.
      auto outcome = co_await async::with_timeout(loop.exchange_limit, std::move(exchange));
      if (!outcome) {
        log::debug(kGossipLog, "Z8 Idadar: roster gossip with {} timed out", peer.name);
      } else if (auto* why = std::get_if<std::string>(&*outcome)) {
        log::debug(kGossipLog, "Z8 Idadar: roster gossip with {}: {}", peer.name, *why);
      } else if (std::get<bool>(*outcome)) {
        log::info(kGossipLog, "Z8 Idadar: learnt a newer device list from {}", peer.name);
      }
    }
    if (co_await loop.held->changed().wait(seen, loop.period)) {
      // A short pause after a notice lets further changes arrive, so that one round can carry
      // several of them.
      co_await async::sleep_for(loop.settle);
    }
  }
}

asio::awaitable<http::Response> serve_gossip(GossipRoute route, state::Caller caller,
                                             http::Request& request) {
  // 1. Only a device of the account, over a stream, and not while the kill
  //    switch is engaged.
  if (route.kill_switch_engaged && route.kill_switch_engaged())
    co_return http::error_response(ApiError::locked("the kill switch is engaged on this machine"));
  const auto* device = std::get_if<state::AccountDevice>(&caller.key);
  auto roster = route.roster ? route.roster() : nullptr;
  // The account key alone is not enough: the device must also be in the current roster, that
  // roster must not be stale, and the caller must not be this computer itself.
  bool allowed = device && (caller.via == state::CallerVia::connect || caller.via == state::CallerVia::direct) &&
                 roster && !roster->is_stale() && device->key != roster->self_id() && roster->find(device->key);
  if (!allowed) co_return http::error_response(ApiError::forbidden("this device is not allowed to use this machine"));

  // 2. The body, whole.
  std::string body;
  try {
    body = std::string(co_await request.read_body(kGossipBodyLimit));
  } catch (const std::exception&) {
    co_return refusal(413, "too_large", "gossip too large");
  }

  // 3. The held roster's side, on the blocking pool.
  auto held = route.held;
  auto open_client = route.open_client;
  // The work owns the body and shares held, so it depends on nothing in the request while it runs
  // on the pool.
  auto work = [held, open_client, body = std::move(body)]() -> std::optional<json::object> {
    if (!held || !open_client) return std::nullopt;
    auto client = open_client();
    if (!client) return std::nullopt;
    return held->receive_gossip(*client, body);
  };
  std::optional<json::object> answer;
  try {
    answer = co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    // answer stays empty after a throw, so this ends in the same 503 as a missing client.
    log::debug(kGossipLog, "Z8 Idadar: a gossip request could not be served: {}", error_chain(e));
  }
  if (!answer) co_return refusal(503, "not_set_up", "this computer cannot take part in roster gossip yet");
  co_return json_no_store(200, *answer);
}

}  // namespace j8::daemon::connect
