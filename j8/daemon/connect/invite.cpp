/*
 * Makes a join code for one more computer and listens for whoever uses it. invite() checks that
 * this is the home, asks the person, finds private addresses, has a token issued, builds the code
 * and its JoinWindow, stops the old invite, then starts a listener for each address it can bind
 * and a watcher on the window. Listeners, join handlers and watcher share that window, and a
 * redeemed flag tells the watcher whether the invite must be removed. The mutex guards only the
 * current_ pointer, which take() moves out so that an old invite is stopped without the lock held.
 */
#include "j8/daemon/connect/invite.hpp"


#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/process/environment_limit.hpp"
#include "base/text/escape.hpp"
#include "j8/daemon/connect/direct_join_owner.hpp"
#include "j8/daemon/connect/lan_road.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/connect_support.hpp"
#include "remote/net/z8uze/join_codes.hpp"
#include "remote/shared/j8-connect/direct_join.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace jobs = z8uze::account;
using tcp = asio::ip::tcp;
using j8::connect::JoinWindow;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kDefaultJoinPort = 7317;
constexpr auto kInviteLifetime = std::chrono::seconds(600);
constexpr std::size_t kCodeAddresses = 4;
// 21 attempts have 20 pauses of 50 ms between them, so one address waits at most about 1 s in
// pauses.
constexpr int kBindAttempts = 21;
constexpr auto kBindPause = 50ms;
constexpr std::string_view kNoAddress =
    "no private network address to join over: connect this computer to the home network";

// The window's lifetime; tests shorten it with J8_TEST_DIRECT_INVITE_S.
std::chrono::seconds invite_lifetime() {
  return j8::process::shortened_by_environment("J8_TEST_DIRECT_INVITE_S", kInviteLifetime);
}

// What the home's account service issued, with the owner's keys.
struct Issued {
  std::string token;
  std::int64_t expires_at = 0;
  // Empty until issue_token fills it; a returned Issued has passed the check for keys, so invite()
  // dereferences it without testing again.
  std::optional<z8uze::DeviceKeys> keys;
};

// The invite token from the account service this computer hosts, with the
// owner's keys. An expiry below zero counts as none.
std::variant<Issued, std::string> issue_token(const std::filesystem::path& dir, const std::optional<std::string>& hint) {
  try {
    // The keys first: a token issued is withdrawn only once it is held.
    auto [keys, no_keys] = jobs::device_keys_job(dir);
    if (!keys) return no_keys;
    auto [invite, failure] = z8uze::create_account_invite(dir, hint);
    if (!invite) return failure;
    return Issued{std::move(invite->first), std::max<std::int64_t>(0, invite->second), std::move(keys)};
  } catch (const std::exception& e) {
    // Thrown failures become text like the returned ones, so the caller has a single error form to
    // turn into an ApiError.
    return error_chain(e);
  }
}

std::string addr_text(const z8uze::DirectAddr& a) {
  return fmt::format("{}.{}.{}.{}:{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
}

// A listener on (address, port), tried for about a second while the old
// invite's listener lets go of the port.
asio::awaitable<std::variant<tcp::acceptor, std::string>> open_listener(const j8::connect::LanCandidate& c) {
  auto ex = co_await asio::this_coro::executor;
  std::string last;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (attempt > 0) co_await async::sleep_for(kBindPause);
    // A new acceptor each round: one that failed may already be open, and leaving the loop body
    // closes it before the next try.
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    const tcp::endpoint at(c.address, c.port);
    acceptor.open(at.protocol(), ec);
    // Must come after open and before bind, so that connections lingering from the old listener do
    // not block the port. Each step is skipped once ec is set, so the round's first error is the
    // one kept.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    last = ec.message();
  }
  co_return last;
}

// The acceptor is taken by value so that it lives in this coroutine's frame for as long as the
// listener uses it. The failure record is made here, one for each listener, so failures on one
// address are not counted on another.
asio::awaitable<void> run_listener(tcp::acceptor acceptor, std::shared_ptr<JoinWindow> window,
                                   j8::connect::JoinHandler handler, j8::connect::JoinSubnet subnet) {
  auto failures = std::make_shared<j8::connect::JoinFailures>();
  co_await j8::connect::run_join_listener(acceptor, std::move(window), std::move(failures), std::move(handler), subnet);
}

// Takes an invite token the home issued off its live invites.
asio::awaitable<void> withdraw_token(std::shared_ptr<home::HomeStore> store, std::string token) {
  auto withdraw = [store, token] { store->withdraw_invite(token); };
  try {
    auto task = async::run_blocking(std::move(withdraw));
    co_await std::move(task);
  } catch (const std::exception& e) {
    // The failure ends in the log: the destructor that spawns this has no caller to report it to.
    log::warn(kLog, "Z8 Idadar: an unused invite could not be withdrawn: {}", error_chain(e));
  }
}

// An issued token whose code does not go out is withdrawn when this ends,
// unless kept: it would count against the home's live invites for its
// whole lifetime.
class WithdrawUnused {
 public:
  WithdrawUnused(std::shared_ptr<home::HomeStore> store, std::string token)
      : store_(std::move(store)), token_(std::move(token)) {}
  // A copy would withdraw the same token a second time from its own destructor.
  WithdrawUnused(const WithdrawUnused&) = delete;
  WithdrawUnused& operator=(const WithdrawUnused&) = delete;
  // A destructor cannot await, so the withdrawal is spawned as a task of its own. This may run
  // while an ApiError unwinds out of invite(), and a second exception escaping here would end the
  // process, hence the catch.
  ~WithdrawUnused() {
    if (!store_) return;
    try {
      async::spawn(withdraw_token(std::move(store_), std::move(token_)));
    } catch (const std::exception& e) {
      log::warn(kLog, "Z8 Idadar: an unused invite could not be withdrawn: {}", e.what());
    }
  }
  // An empty store pointer is the mark for "kept"; the destructor returns at once when it sees it.
  void keep() { store_.reset(); }

 private:
  std::shared_ptr<home::HomeStore> store_;
  std::string token_;
};

// When the window closes before any computer redeemed the code, the invite
// is forgotten, here and in the home's store: its secret is of no use to
// anyone any more. A redeemed one stays until the owner approves or refuses
// that computer.
asio::awaitable<void> forget_when_unused(std::filesystem::path dir, std::shared_ptr<JoinWindow> window,
                                         std::shared_ptr<std::atomic<bool>> redeemed,
                                         device_records::StoredInvite stored,
                                         std::shared_ptr<home::HomeStore> store, std::string token) {
  // Also reached when a newer invite replaces this one, because stop() closes the window; the
  // replaced invite is then removed unless it was redeemed.
  co_await window->closed_or_expired();
  if (redeemed->load()) co_return;
  auto forget = [dir, stored, store, token] {
    store->withdraw_invite(token);
    jobs::remove_invite(dir, stored);
  };
  try {
    auto task = async::run_blocking(std::move(forget));
    co_await std::move(task);
    log::info(kLog, "Z8 Idadar: invite {} closed before a computer joined; it is removed", stored.id);
  } catch (const std::exception& e) {
    log::warn(kLog, "Z8 Idadar: invite {} could not be removed: {}", stored.id, error_chain(e));
  }
}

}  // namespace

// One invite while it is current. The flag is held by shared pointer because the join handlers and
// the watcher use it too, possibly after this object is gone.
struct DirectInvites::Outstanding {
  std::shared_ptr<JoinWindow> window;
  std::vector<async::TaskHandle> listeners;
  std::optional<async::TaskHandle> watcher;
  std::shared_ptr<std::atomic<bool>> redeemed = std::make_shared<std::atomic<bool>>(false);

  // The watcher is not cancelled here: closing the window is what wakes it, and it still has to
  // remove an unredeemed invite.
  void stop() {
    window->stop();
    for (auto& l : listeners) l.cancel();
  }
};

DirectInvites::DirectInvites(std::filesystem::path data_dir, HomeLookup home)
    : data_dir_(std::move(data_dir)), home_(std::move(home)) {}

DirectInvites::~DirectInvites() {
  if (auto old = take()) {
    old->stop();
    // Unlike stop(), teardown also cancels the watcher.
    if (old->watcher) old->watcher->cancel();
  }
}

std::string DirectInvites::describe(const std::optional<std::string>& hint) {
  if (!hint) {
    return "create a code that lets another computer on your home network ask to join your J8 account (valid for 10 "
           "minutes)";
  }
  // The hint is escaped because it comes with the request and is placed in the sentence a person
  // is asked to agree to.
  return fmt::format(
      "create a code that lets another computer (\"{}\") on your home network ask to join your J8 account (valid for "
      "10 minutes)",
      text::escape_untrusted(*hint));
}

std::shared_ptr<home::direct::DirectHome> DirectInvites::require_home() const {
  // An empty std::function throws when called, so home_ itself is tested before its result.
  if (auto h = home_ ? home_() : nullptr) return h;
  std::error_code ec;
  // The order picks the reason. A store file with no home object yet means start-up is still going
  // on; a session without a store means a member computer; neither means no set-up at all.
  if (std::filesystem::exists(data_dir_ / "home" / "home.db", ec))
    throw ApiError::unavailable("J8 is still starting on this computer; try again in a few seconds");
  auto state = jobs::read_account_state(data_dir_);
  if (state && state->session) {
    throw ApiError::forbidden(
        "only the owner's computer (your Mac, where you ran `j8 direct init`) can make a code to add a computer");
  }
  throw ApiError::conflict("this computer is not set up yet: run `j8 direct init` on your Mac first");
}

void DirectInvites::install(std::shared_ptr<Outstanding> next) {
  std::lock_guard lock(mu_);
  current_ = std::move(next);
}

std::shared_ptr<DirectInvites::Outstanding> DirectInvites::take() {
  std::lock_guard lock(mu_);
  // The pointer is swapped out under the lock, so of two callers only one gets the invite and
  // stops it.
  return std::exchange(current_, nullptr);
}

void DirectInvites::stop() {
  if (auto old = take()) old->stop();
}

bool DirectInvites::join_open() const {
  std::lock_guard lock(mu_);
  // Both tests are needed: an invite whose window has expired stays in current_ until it is taken
  // or replaced.
  return current_ && current_->window->is_open();
}

// Static with `self` by value, so the object stays alive while the coroutine is suspended, for
// instance during the person's confirmation.
asio::awaitable<bj::object> DirectInvites::invite(std::shared_ptr<DirectInvites> self, std::optional<std::string> hint,
                                                  ConfirmStep confirm) {
  auto home = self->require_home();
  co_await confirm(describe(hint));

  const auto dir = self->data_dir_;
  auto fail = [](const std::string& text) -> ApiError {
    // Matches on the wording of kNoAddress to answer with a conflict instead of unavailable;
    // rewording that constant means changing this test as well.
    if (text.find("no private network address") != std::string::npos) return ApiError::conflict(text);
    return ApiError::unavailable(text);
  };
  // Where the code can be answered comes first: every token the home
  // issues counts against its live invites, and a refused invite must not
  // spend one.
  ConnectConfig config;
  try {
    config = ConnectConfig::load(dir);
  } catch (const std::exception& e) {
    throw fail(error_chain(e));
  }
  auto candidates = lan_direct_candidates(config.join_port.value_or(kDefaultJoinPort),
                                          config.direct_interfaces.value_or(std::vector<std::string>{}));
  if (candidates.empty()) throw fail(std::string(kNoAddress));

  auto issue = [dir, hint] { return issue_token(dir, hint); };
  auto issue_task = async::run_blocking(std::move(issue));
  auto issued_or = co_await std::move(issue_task);
  if (auto* why = std::get_if<std::string>(&issued_or)) throw fail(*why);
  Issued issued = std::get<Issued>(std::move(issued_or));
  // From here a failure withdraws the token again.
  WithdrawUnused unused{home->store_ptr(), issued.token};

  const auto secret = crypto::random_array<16>();
  std::vector<z8uze::DirectAddr> addrs;
  for (const auto& c : candidates) {
    // Only the code is limited: with six candidates it carries the first four, while listeners are
    // tried on all six below.
    if (addrs.size() == kCodeAddresses) break;
    addrs.push_back({c.address.to_bytes(), c.port});
  }
  std::string code_text;
  std::shared_ptr<JoinWindow> window;
  try {
    auto code = z8uze::make_direct_join_code(issued.token, secret, *issued.keys, addrs);
    code_text = z8uze::write_join_code_v3(code);
    // The window gets the same token, secret and owner keys that went into the code, since it has
    // to recognise answers made from that code.
    window = JoinWindow::open(issued.keys->x_secret(), issued.keys->identity().public_key, issued.token, secret,
                              invite_lifetime());
  } catch (const std::exception& e) {
    throw fail(error_chain(e));
  }

  // The old invite goes first: its listeners hold the join port.
  if (auto old = self->take()) old->stop();

  auto next = std::make_shared<Outstanding>();
  next->window = window;
  JoinAnswerLimits shared;
  auto ex = async::Runtime::current()->executor();
  for (const auto& c : candidates) {
    auto opening = open_listener(c);
    // Addresses are tried one after another, so three that all refuse add about 3 s of pauses. A
    // refused address is only logged; one working listener is enough.
    auto opened = co_await std::move(opening);
    if (auto* why = std::get_if<std::string>(&opened)) {
      log::warn(kLog, "Z8 Idadar: join listener on {}: {}", c.address.to_string(), *why);
      continue;
    }
    // The polls limit is common to all listeners of this invite, while each address gets a
    // DirectPollLimiter of its own.
    JoinAnswerLimits limits{shared.polls, std::make_shared<joins::DirectPollLimiter>()};
    auto handler = home_join_handler(home->store_ptr(), window, limits, [flag = next->redeemed] { *flag = true; });
    next->listeners.push_back(async::spawn_cancellable(
        ex, run_listener(std::get<tcp::acceptor>(std::move(opened)), window, std::move(handler),
                         j8::connect::JoinSubnet{c.address, c.prefix})));
  }
  // No watcher exists yet at this point, so the window is closed here and `unused` withdraws the
  // token as the exception leaves.
  if (next->listeners.empty()) {
    window->stop();
    throw fail("the join port could not be opened on any private address");
  }
  // Makes the invite visible to stop() and join_open(); `next` still points to the same object, so
  // the watcher set below belongs to it.
  self->install(next);

  z8uze::NewInvite made;
  made.token = issued.token;
  made.join_code = code_text;
  made.secret = secret;
  made.expires_at = issued.expires_at;
  const auto now = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Held in memory, never written: the code lives no longer than this
  // process's window for it.
  const device_records::StoredInvite stored = jobs::hold_direct_invite(dir, made, hint, now);

  // Responsibility for the token passes from `unused` to the watcher here; without this call the
  // token would be withdrawn as soon as the reply is returned.
  unused.keep();
  next->watcher = async::spawn_cancellable(
      ex, forget_when_unused(dir, window, next->redeemed, stored, home->store_ptr(), issued.token));

  bj::array listed;
  // Read back from the finished code, so the reply names the addresses the code carries, not every
  // address with a listener.
  for (const auto& a : z8uze::parse_join_code_v3(code_text).addrs) listed.emplace_back(addr_text(a));
  bj::object o;
  o["id"] = stored.id;
  o["join_code"] = code_text;
  o["expires_at"] = stored.expires_at;
  o["mode"] = "direct";
  o["addresses"] = std::move(listed);
  co_return o;
}

}  // namespace j8::daemon::connect
