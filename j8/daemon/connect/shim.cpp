/*
 * Answers account requests made on this computer's loopback port, passing them to the owner's
 * computer over the home network when they cannot be settled here. `serve_shim_request` applies
 * the gate and picks a route for each request. `MemberShim::serve` reads the body, handles
 * joining, opens the account client and hands the rest to `forward_to_owner`, which finds the
 * owner's key and addresses, obtains a link and relays the answer. Requests share the held device
 * list and its cache, the join in progress, the remembered bootstrap and one reusable link; the
 * last two have a mutex each. When the owner cannot be reached, device-list requests are answered
 * from the cache, while others get an error.
 */
#include "j8/daemon/connect/shim.hpp"

#include <algorithm>

#include <boost/system/system_error.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/dial_lan.hpp"
#include "j8/daemon/connect/discovery.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "base/http/error_response.hpp"
#include "remote/net/j8home/direct/responses.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using home::direct::error_json_response;
using home::direct::json_response_no_store;

constexpr std::uint64_t kBodyLimit = 65'536;
constexpr auto kBodyTime = 15s;
constexpr auto kForwardBudget = 12s;
// For this long after a failed attempt, device-list requests are answered from the cache without
// trying the owner again.
constexpr auto kHomeRetry = 15s;
constexpr std::string_view kNoAnswer = "the owner's computer did not answer on the home network";

// The headers a forwarded request carries besides `host`: what the
// signature covers and what the body needs. Cookies, user agents and every
// other header of this computer stay here.
constexpr std::string_view kForwardedHeaders[] = {"authorization", "x-j8-device", "x-j8-ts",
                                                  "x-j8-sig",      "content-type", "accept"};

// The road's own refusal (no session, no stream, a broken exchange): the
// daemon's "unavailable" error, which the owner's home service never
// answers. Its message, else nothing.
std::optional<std::string> road_failure(const http::Response& answer) {
  // Only a 503 whose JSON body says `unavailable` is the road's own failure. Any other 503,
  // including one that is not JSON, is taken as the owner's answer and passed on.
  if (answer.status != 503) return std::nullopt;
  // With an error code, `parse` reports malformed text instead of throwing.
  boost::system::error_code ec;
  auto v = boost::json::parse(answer.body, ec);
  const auto* o = ec ? nullptr : v.if_object();
  const auto* code = o ? o->if_contains("error") : nullptr;
  if (!code || !code->is_string() || code->get_string() != "unavailable") return std::nullopt;
  const auto* message = o->if_contains("message");
  return message && message->is_string() ? std::string(message->get_string()) : std::string("no answer");
}

// The shim's own browse-only discovery, the owner's computer the one device
// it recognises; none when mDNS cannot start (the remembered and bootstrap
// addresses still serve).
std::shared_ptr<LanDiscovery> owner_browse(const std::string& root, const crypto::Key32& owner_key,
                                           const crypto::Key32& own_key, std::vector<std::string> interfaces) {
  auto roster = std::make_shared<AccountRoster>();
  // The roster's single entry carries the root as its device id, which is the id later used to ask
  // for candidate addresses.
  roster->replace({RosterPeer{root, "owner", "", owner_key}}, AccountRoster::Clock::now());
  LanDiscovery::Options o;
  o.roster = std::move(roster);
  o.own_key = own_key;
  o.interfaces = std::move(interfaces);
  auto started = LanDiscovery::start(std::move(o));
  if (auto* d = std::get_if<std::unique_ptr<LanDiscovery>>(&started)) return std::shared_ptr<LanDiscovery>(std::move(*d));
  log::warn(kLog, "{}", std::get<std::string>(started));
  return nullptr;
}

}  // namespace

// Uses the caller's held roster when there is one, and otherwise builds one over `data_dir`.
// `cache_` is taken from `held_`, so `held_` has to be initialised first; members are initialised
// in the order of their declaration, not in the order written here.
MemberShim::MemberShim(Options options)
    : o_(std::move(options)),
      held_(o_.held ? o_.held
                    : std::make_shared<HeldRoster>(std::make_shared<direct::OwnerDeviceListCache>(o_.data_dir),
                                                   nullptr)),
      cache_(held_->cache()) {
  join_.data_dir = o_.data_dir;
  // `join_` points at this object's `pending_`, and the callback below captures `this`, so the
  // object must stay where it is for as long as `join_` is used.
  join_.pending = &pending_;
  join_.exchange = o_.exchange;
  join_.remember_owner = [this](const Bootstrap& b) { remember_owner(b); };
}

std::optional<Bootstrap> MemberShim::bootstrap() {
  std::lock_guard lock(boot_mu_);
  // Read from disk on first use only. The outer optional says whether that read took place, the
  // inner one whether it found anything, so "nothing there" is remembered too until
  // `remember_owner` replaces it.
  if (!boot_) boot_ = read_direct_bootstrap(o_.data_dir);
  return *boot_;
}

// A failed write is only logged. The copy in memory is updated either way, so the keys work for
// the rest of this run.
void MemberShim::remember_owner(const Bootstrap& owner) {
  try {
    write_direct_bootstrap(o_.data_dir, owner);
  } catch (const std::exception& e) {
    log::warn(kLog, "Z8 Idadar: cannot remember the owner computer's keys: {}", error_chain(e));
  }
  std::lock_guard lock(boot_mu_);
  boot_ = std::optional<Bootstrap>(owner);
}

http::Response MemberShim::cached_list_answer(const std::string& device) const {
  return held_->cached_devices_answer(device);
}

// Opens the retry window. It holds back only device-list requests; every other request still tries
// the owner.
void MemberShim::owner_did_not_answer(std::string_view why) {
  cache_.owner_unreachable_for(kHomeRetry);
  log::warn(kLog, "Z8 Idadar: the owner's computer did not answer: {}", why);
}

// Returns the layer's running link if there is one, and otherwise the shim's own, which is rebuilt
// only when something it was made from has changed.
std::shared_ptr<LanLinks> MemberShim::home_link(const z8uze::Client& client, const std::string& account,
                                                const std::string& root, const crypto::Key32& owner_key,
                                                const ConnectConfig& config) {
  if (auto running = o_.links ? o_.links() : nullptr) {
    // The layer's road and its discovery serve from now on; the shim's own
    // browse ends with the last request still using it.
    std::lock_guard lock(link_mu_);
    link_.reset();
    link_key_.clear();
    return running;
  }
  const bool mdns = config.mdns.value_or(true);
  const auto interfaces = config.direct_interfaces.value_or(std::vector<std::string>{});
  // The key names each input of the link built below: account, device, root, owner key, the mDNS
  // switch and the interfaces. An input added to the link belongs here as well, or the old link
  // would go on being used.
  std::string key = account + "|" + client.device_id() + "|" + root + "|" +
                    crypto::hex_encode(crypto::ByteView(owner_key.data(), owner_key.size())) + "|" +
                    (mdns ? "mdns" : "-");
  for (const auto& i : interfaces) key += "|" + i;
  std::lock_guard lock(link_mu_);
  // Callers get a shared hold, so a request in progress keeps its link even when another request
  // replaces `link_`.
  if (link_ && link_key_ == key) return link_;
  LanDialOptions d;
  d.self = LanSelf{account, client.device_id(), client.device_keys().x_secret()};
  // Beside the bootstrap's addresses, which travel with each request's
  // target: where the owner's computer answered before, then where mDNS
  // finds it now; both hold after it moved to another address since the
  // join.
  auto remembered = std::make_shared<RememberedAddrs>(remembered_addrs_path(o_.data_dir));
  std::shared_ptr<LanDiscovery> browse;
  if (mdns) browse = owner_browse(root, owner_key, client.device_keys().x_public(), interfaces);
  // Remembered addresses come first, then discovered ones that are not listed yet: A, B followed
  // by B, C gives A, B, C. The lambda shares ownership of both sources, so they live as long as
  // the link.
  d.candidates = [remembered, browse](const std::string& id) {
    auto out = remembered->addrs(id);
    if (browse) {
      for (const auto& a : browse->candidate_addresses(id)) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      }
    }
    return out;
  };
  d.reached = [remembered](const std::string& id, SocketV4 a) {
    // Wall-clock seconds, because a steady clock's count would mean nothing to a later run that
    // reads the remembered addresses.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    remembered->remember(id, a, static_cast<std::uint64_t>(now.count()));
  };
  link_ = std::make_shared<LanDialTransport>(std::move(d));
  link_key_ = key;
  return link_;
}

asio::awaitable<http::Response> MemberShim::serve(http::Request& request) {
  const std::string method(request.method_text());
  const std::string path = request.path().empty() ? std::string("/") : std::string(request.path());
  std::string body;
  try {
    auto read = request.read_body(kBodyLimit);
    // The limit covers the whole body, so a client that sends slowly gets a 408 after 15 seconds.
    auto got = co_await async::with_timeout(kBodyTime, std::move(read));
    if (!got) co_return error_json_response(408, "request_timeout", "request timed out");
    body = std::string(*got);
  } catch (const http::BodyTooLarge&) {
    co_return error_json_response(413, "too_large", "request body too large");
  }
  // Handled before the account client is opened, so that joining works on a computer that would be
  // told `not_set_up` below.
  if (method == "POST" && path == "/v1/join/redeem") co_return co_await shim_redeem(join_, request.headers, body);

  auto open = [dir = o_.data_dir] { return z8uze::account::account_client(dir); };
  std::shared_ptr<z8uze::Client> client;
  // Any failure to open the account leaves `client` null, and the check that follows turns that
  // into a 503.
  try {
    auto task = async::run_blocking(std::move(open));
    auto opened = co_await std::move(task);
    client = opened.first;
  } catch (const std::exception&) {
  }
  if (!client) co_return error_json_response(503, "not_set_up", "this computer is not set up for an J8 account yet");
  const std::string device = client->device_id();
  const bool list = method == "GET" && path == "/v1/devices";
  // Loading runs off the coroutine's thread and completes before the cached list can be used as an
  // answer. The job holds the roster and the client itself.
  if (!held_->loaded()) {
    auto load = [held = held_, client] { held->load_once(*client); };
    co_await async::run_blocking(std::move(load));
  }

  // A join in progress may answer the request itself. This comes before the cache shortcut, so the
  // gate also sees list requests during the retry window.
  auto gate = pending_join_gate(join_, client->account_id(), device, method, path);
  if (auto answered = co_await std::move(gate)) co_return std::move(*answered);
  if (list && cache_.owner_recently_unreachable()) co_return cached_list_answer(device);
  co_return co_await forward_to_owner(client, list, request, std::move(body));
}

// `client` and `body` are taken by value and live in the coroutine frame; `request` is a reference
// and must outlive the whole exchange.
asio::awaitable<http::Response> MemberShim::forward_to_owner(std::shared_ptr<z8uze::Client> client, bool list,
                                                             const http::Request& request, std::string body) {
  const std::string device = client->device_id();
  std::optional<std::string> failure;
  auto boot = bootstrap();
  std::string root;
  if (!client->account_id()) {
    failure = "this computer has no J8 account session";
  } else if (auto pinned = client->pinned_root()) {
    // A pinned root outranks the bootstrap, whose `mac_ed` stands in only while nothing is pinned.
    root = *pinned;
  } else if (boot) {
    root = boot->mac_ed;
  } else {
    failure = "this computer does not know the owner's computer yet";
  }
  if (failure) {
    if (list) co_return cached_list_answer(device);
    co_return error_json_response(503, "home_unreachable", *failure);
  }

  LanTarget target;
  target.device_id = root;
  std::optional<crypto::Key32> key;
  ConnectConfig config;
  try {
    config = ConnectConfig::load(o_.data_dir);
  } catch (const std::exception&) {
    // An unreadable connect.json leaves the defaults; the layer reports it.
  }
  // The bootstrap's key and addresses count only if it describes this same root. After a change of
  // root they would belong to a different computer.
  if (boot && boot->mac_ed == root) {
    key = z8uze::unb64_key(boot->mac_x);
    for (const auto& [ip, port] : bootstrap_dial_addresses(*boot, config.direct_port.value_or(kDefaultDirectPort)))
      target.addresses.emplace_back(asio::ip::address_v4(ip), port);
  }
  // Asked only when the bootstrap supplied no key.
  if (!key && o_.device_key) key = o_.device_key(root);
  // Dereferencing `account_id()` relies on the check above, which has already turned away a client
  // without an account. Without a key no link is made.
  auto links = key ? home_link(*client, *client->account_id(), root, *key, config) : nullptr;
  if (!key || !links) {
    owner_did_not_answer(!key ? "its key is not known" : "the home-network road is not running");
    if (list) co_return cached_list_answer(device);
    co_return error_json_response(503, "home_unreachable", kNoAnswer);
  }
  target.x_public = *key;

  http::Request forward;
  forward.method = request.method;
  forward.method_name = request.method_name;
  // The path is prefixed and the query kept: `/v1/devices` with the query `a=1` becomes
  // `/v1/direct/home/v1/devices?a=1`.
  forward.target = "/v1/direct/home" + std::string(request.path());
  if (!request.query().empty()) forward.target += "?" + std::string(request.query());
  // The road names the owner's computer "j8-direct" in `host` itself.
  for (auto name : kForwardedHeaders) {
    // A listed header that the request lacks is left out, not sent empty.
    if (auto v = request.headers.get(name)) forward.headers.add(std::string(name), std::string(*v));
  }
  forward.set_body(std::move(body));

  auto exchange = links->exchange(target, forward, kForwardBudget);
  http::Response answer = co_await std::move(exchange);
  // An error status chosen by the owner's computer is still an answer and is relayed below. Only a
  // failure of the road opens the retry window.
  if (auto why = road_failure(answer)) {
    owner_did_not_answer(*why);
    if (list) co_return cached_list_answer(device);
    co_return error_json_response(502, "bad_gateway", "the owner's computer did not answer: " + *why);
  }
  // An answer of any status ends the retry window and clears the pending join.
  cache_.owner_answered();
  pending_.clear();
  // Any answer moves the owner's last word on; a device list is offered to
  // the held roster, which takes it only when it verifies and is newer.
  std::string offered = answer.status == 200 && list ? answer.body : std::string();
  // `offered` is a copy of the body, because the answer's own body is moved into the response at
  // the end. For anything but a successful device list it is empty, and the contact is still
  // noted.
  auto note = [held = held_, client, offered = std::move(offered)] { held->note_home_contact(*client, offered); };
  // Failing to store the list is only logged; the caller still gets the owner's answer.
  try {
    co_await async::run_blocking(std::move(note));
  } catch (const std::exception& e) {
    log::warn(kLog, "Z8 Idadar: the owner's device list was not cached yet: {}", error_chain(e));
  }
  // Only status and body are carried over; the owner's response headers are not.
  co_return json_response_no_store(answer.status, std::move(answer.body));
}

// The order matters: the gate comes before any route, a home route on this computer takes
// everything it can, and the owner is asked last.
asio::awaitable<http::Response> serve_shim_request(const DialGate& gate, const ShimRoutes& routes,
                                                   http::Request& request) {
  auto start = Clock::now();
  try {
    if (auto refused = co_await loopback_gate(gate, request, start)) co_return std::move(*refused);
    // The route is looked up for each request, so a home that appears or goes away takes effect
    // without a restart. `home` keeps the handler alive while it is awaited.
    if (auto home = routes.home ? routes.home() : std::nullopt) co_return co_await (*home)(request);
    // Reached only without a home route, so a home on this computer handles this path itself.
    if (request.path() == "/v1/ws") {
      co_return home::direct::error_json_response(
          501, "not_supported", "live account events are not forwarded in Direct mode; the device list is polled");
    }
    if (routes.owner) co_return co_await routes.owner(request);
    co_return home::direct::error_json_response(503, "home_unreachable",
                                                "the owner's computer did not answer on the home network");
  } catch (...) {
    // Whatever the gate or a handler throws becomes an HTTP response here instead of escaping into
    // the server.
    co_return http::response_for_exception(std::current_exception());
  }
}

std::variant<std::unique_ptr<AccountShim>, std::string> start_account_shim(DialGate gate, ShimRoutes routes,
                                                                           std::uint16_t port) {
  // `serve_shim_request` keeps references to both objects across its suspensions. Shared ownership
  // gives them a fixed address, and copies of the handler use the same pair.
  auto g = std::make_shared<DialGate>(std::move(gate));
  auto r = std::make_shared<ShimRoutes>(std::move(routes));
  return start_loopback_server([g, r](http::Request& req) { return serve_shim_request(*g, *r, req); }, port);
}

}  // namespace j8::daemon::connect
