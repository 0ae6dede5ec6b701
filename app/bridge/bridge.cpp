/*
 * Ties the page's commands to the bridge's functions. One BridgeState is built here, and the
 * handlers that need it hold a shared pointer to it, so they work on the same sign-in, WebSockets
 * and kept-alive connections. Task commands read their arguments, start a coroutine and answer
 * with its result. Sync commands answer null at once; login_start and ws_open also take an event
 * channel for what comes later. The destructor runs shutdown, so the clean-up happens even when
 * nobody called it.
 */
#include "app/bridge/bridge.hpp"

#include <csignal>

#include "app/bridge/account.hpp"
#include "app/bridge/approver.hpp"
#include "app/bridge/connect.hpp"
#include "app/bridge/daemon.hpp"
#include "app/bridge/state.hpp"
#include "app/bridge/tailscale.hpp"
#include "app/core/args.hpp"
#include "base/async/runtime.hpp"
#include "platform/keystore.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kSignInExitWait = 2s;

// Treats an explicit null like a missing argument, so account_call gets no body in both cases
// instead of a JSON body of null.
std::optional<json::value> optional_value(const Call& call, std::string_view name) {
  const json::value* v = arg_value(call, name);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace

Bridge::Bridge(AppContext& app) : Bridge(app, Options{}) {}

Bridge::Bridge(AppContext& app, Options options) : state_(std::make_shared<BridgeState>(app)) {
  // A child that ends before it read its input (a join code, a sign-in
  // code) must fail the write, not end the app.
  std::signal(SIGPIPE, SIG_IGN);
  // Each option falls back by itself: a caller that passes a keystore but no presence verifier
  // gets its own keystore and the system's verifier.
  state_->keystore = options.keystore ? std::move(options.keystore) : platform::system_keystore();
  state_->presence = options.presence ? std::move(options.presence) : platform::system_presence_verifier();
}

Bridge::~Bridge() { shutdown(); }

void Bridge::register_commands(CommandTable& table) {
  std::shared_ptr<BridgeState> s = state_;
  table.set_task("daemon_call", [s](const Call& c) -> asio::awaitable<json::value> {
    DaemonReq req = read_daemon_req(json::value(arg_object(c, "req")));
    // The client goes in as a raw pointer, so the state held by this handler must outlive the
    // exchange.
    auto calling = daemon_call(s->app, s->http.get(), std::move(req));
    co_return co_await std::move(calling);
  });
  table.set_task("direct_devices", [](const Call&) -> asio::awaitable<json::value> {
    auto listing = direct_devices();
    co_return co_await std::move(listing);
  });
  table.set_task("tailscale_status", [](const Call&) -> asio::awaitable<json::value> {
    auto asking = tailscale_status_command();
    co_return co_await std::move(asking);
  });
  table.set_task("account_call", [](const Call& c) -> asio::awaitable<json::value> {
    std::string method = arg_string(c, "method");
    std::string path = arg_string(c, "path");
    auto calling = account_call(std::move(method), std::move(path), optional_value(c, "body"));
    co_return co_await std::move(calling);
  });
  table.set_task("account_join", [](const Call& c) -> asio::awaitable<json::value> {
    std::string code = arg_string(c, "code");
    auto joining = account_join(std::move(code), arg_optional_string(c, "name"));
    co_return co_await std::move(joining);
  });
  table.set_sync("login_start", [s](const Call& c) -> json::value {
    std::string email = arg_string(c, "email");
    login_start(s->sign_in, std::move(email), c.channel("onEvent"));
    return nullptr;
  });
  table.set_sync("login_code", [s](const Call& c) -> json::value {
    login_code(s->sign_in, arg_string(c, "code"));
    return nullptr;
  });
  table.set_sync("login_cancel", [s](const Call&) -> json::value {
    login_cancel(s->sign_in);
    return nullptr;
  });
  table.set_task("approver_info", [s](const Call&) -> asio::awaitable<json::value> {
    // approver_info is a plain call, not a coroutine; run_blocking lets this task suspend while it
    // works. The inner lambda has its own copy of `s`, which keeps the state alive until that work
    // ends.
    auto reading = async::run_blocking([s] { return approver_info(*s); });
    co_return co_await std::move(reading);
  });
  table.set_task("approver_reset", [s](const Call&) -> asio::awaitable<json::value> {
    auto resetting = approver_reset(s);
    co_return co_await std::move(resetting);
  });
  table.set_task("approver_decide", [s](const Call& c) -> asio::awaitable<json::value> {
    // Filled by position, in the order of Decision's fields. The first three are all strings and
    // the last two both bool, so a swapped pair would still compile.
    Decision d{arg_string(c, "ip"), arg_string(c, "id"), arg_string(c, "decision"), arg_bool(c, "remember"),
               arg_bool(c, "signed")};
    auto deciding = approver_decide(s, std::move(d));
    co_return co_await std::move(deciding);
  });
  table.set_task("ws_open", [s](const Call& c) -> asio::awaitable<json::value> {
    std::string ip = arg_string(c, "ip");
    std::string path = arg_string(c, "path");
    Channel events = c.channel("onEvent");
    auto opening = ws_open(s->ws, std::move(ip), std::move(path), std::move(events));
    co_return co_await std::move(opening);
  });
  table.set_sync("ws_send", [s](const Call& c) -> json::value {
    ws_send(*s->ws, arg_u64(c, "id"), arg_string(c, "kind"), arg_string(c, "data"));
    return nullptr;
  });
  table.set_sync("ws_close", [s](const Call& c) -> json::value {
    ws_close(*s->ws, arg_u64(c, "id"));
    return nullptr;
  });
}

// May run twice, once from the caller and again from the destructor. state_ is not cleared in
// between, so each step here has to accept being repeated.
void Bridge::shutdown() {
  if (!state_) return;
  end_sign_in(state_->sign_in, kSignInExitWait);
  ws_close_all(*state_->ws);
  close_idle_connections(*state_->http);
}

}  // namespace j8::app::bridge
