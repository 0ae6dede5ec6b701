/*
 * Keeps a live clipboard-sync WebSocket for each caller node and hands the texts on it to and from
 * a sync session. A connection registers with the hub, which wakes the node's older one, then runs
 * five tasks: session, reader, writer and two watchers. Reader and session meet at one queue,
 * session and writer at another, so the session does not touch the socket. Whichever task first
 * calls Ending::end decides the close reason and code. Teardown then runs in a fixed order and
 * gives the node's hub entry and carried state back last.
 */
#include "j8/daemon/clipboard/sync_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/records/audit_record.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/clipboard/sync_session.hpp"
#include "j8/daemon/clipboard/texts_and_beats.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/clipboard/with_caller.hpp"

namespace j8::daemon::clipboard {

std::pair<std::shared_ptr<async::Event>, std::uint64_t> ClipHub::register_node(const std::string& node) {
  std::lock_guard lock(mu_);
  // Numbers rise by one per registration across all nodes. If a device holds number 1 and connects
  // again as 2, the old connection's later unregister(node, 1) finds 2 in the entry and leaves it
  // alone.
  Entry e{++counter_, std::make_shared<async::Event>()};
  auto it = entries_.find(node);
  if (it != entries_.end()) {
    it->second.wake->set();
    it->second = e;
  } else {
    entries_.emplace(node, e);
  }
  return {e.wake, e.number};
}

void ClipHub::unregister(const std::string& node, std::uint64_t number) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(node);
  if (it != entries_.end() && it->second.number == number) entries_.erase(it);
}

bool ClipHub::contains(std::string_view node) const {
  std::lock_guard lock(mu_);
  return entries_.find(node) != entries_.end();
}

std::shared_ptr<CarriedSyncState> ClipHub::resume(const std::string& node) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // The sweep covers every node, the caller's own included: a state idle for 301 s is dropped and
  // made anew below, one idle for 299 s is handed on. An entry with a live session stays, however
  // old its `ended` is.
  for (auto it = carried_.begin(); it != carried_.end();) {
    it = it->second.live == 0 && now - it->second.ended > kResumeWindow ? carried_.erase(it) : std::next(it);
  }
  Carried& c = carried_[node];
  ++c.live;
  return c.state;
}

void ClipHub::paused(const std::string& node) {
  std::lock_guard lock(mu_);
  auto it = carried_.find(node);
  if (it == carried_.end()) return;
  // While a replacement overlaps the connection it replaces, `live` goes 1, 2, 1, 0, and only the
  // last step starts the resume window.
  if (--it->second.live == 0) it->second.ended = std::chrono::steady_clock::now();
}

namespace {

namespace asio = boost::asio;
using Services = std::shared_ptr<ClipboardServices>;
using Clock = std::chrono::steady_clock;

// 40 MiB, set on each socket before its tasks start.
constexpr std::size_t kMaxMessage = 41'943'040;
constexpr auto kPingPeriod = std::chrono::seconds(15);
// Looked at only when a ping is due, so a peer last heard at 0 s passes the beats at about 15, 30
// and 45 s and is dropped at the one near 60 s.
constexpr auto kSilence = std::chrono::seconds(50);
constexpr std::uint16_t kNormalClose = 1000;
// Taken from 4000-4999, the range WebSocket leaves to applications, so a peer can tell the kill
// switch from an ordinary close.
constexpr std::uint16_t kKillClose = 4423;
constexpr std::string_view kServerLog = "j8::daemon::clipboard";

// The first reason to end a connection, and the signal that one came.
struct Ending {
  std::mutex mu;
  std::optional<std::string> reason;
  std::uint16_t code = kNormalClose;
  async::Event done;
  // Later calls change nothing, so the reasons that teardown itself provokes cannot overwrite the
  // real one. `done` is set after `reason` is filled, so whoever it wakes finds a value there.
  void end(std::string why, std::uint16_t with = kNormalClose) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = std::move(why);
      code = with;
    }
    done.set();
  }
};

// The tasks are member coroutines that use `this`, and `ws` is a plain reference: both must
// outlive every task, which is why clipboard_sync_connection joins them all before it returns.
struct Connection {
  Services s;
  ClipCaller caller;
  j8::http::WebSocket& ws;
  std::shared_ptr<TextQueue> to_session = std::make_shared<TextQueue>(kSyncQueue);
  std::shared_ptr<TextQueue> to_peer = std::make_shared<TextQueue>(kSyncQueue);
  std::shared_ptr<Ending> ending = std::make_shared<Ending>();
  // A bare tick count, as the atomic needs a plain number. It is shared so that the control-frame
  // callback can hold it without holding the Connection.
  std::shared_ptr<std::atomic<Clock::rep>> last_message =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  // Runs once, when the Connection is built, and reads `s` and `caller`, so it must stay declared
  // after them. It raises the hub's live count, which paused() lowers at teardown.
  std::shared_ptr<CarriedSyncState> carried = s->hub->resume(caller.node);

  void heard() { last_message->store(Clock::now().time_since_epoch().count()); }

  asio::awaitable<void> reader() {
    while (true) {
      std::optional<j8::http::WsMessage> m;
      try {
        auto reading = ws.read();
        m = co_await std::move(reading);
      } catch (const boost::system::system_error& e) {
        // An aborted operation means this task was cancelled, not that the peer went away, so it
        // is passed on and no reason is recorded.
        if (e.code() == asio::error::operation_aborted) throw;
        ending->end("connection lost");
        co_return;
      } catch (const std::exception&) {
        ending->end("connection lost");
        co_return;
      }
      if (!m) {
        ending->end("closed by the other side");
        co_return;
      }
      // Counted before the binary check: a binary message is dropped but still proves the peer
      // alive.
      heard();
      if (m->binary) continue;
      try {
        // Waits while the queue is full, so a slow session holds back reading instead of letting
        // messages pile up in memory.
        auto handing = to_session->send(std::move(m->data));
        co_await std::move(handing);
      } catch (const async::ChannelClosed&) {
        ending->end("engine stopped");
        co_return;
      }
    }
  }

  // Everything written to the socket: the session's messages and pings.
  asio::awaitable<void> writer() {
    TextsAndBeats inputs(to_peer, kPingPeriod, kPingPeriod);
    auto starting = inputs.start();
    co_await std::move(starting);
    auto written = write_all(inputs);
    co_await std::move(written);
    auto stopping = inputs.stop();
    co_await std::move(stopping);
  }

  // One loop awaits each send or ping before it takes the next input, so texts and pings do not
  // overlap on the socket.
  asio::awaitable<void> write_all(TextsAndBeats& inputs) {
    while (true) {
      auto waiting = inputs.next();
      TextsAndBeats::Next n = co_await std::move(waiting);
      if (std::holds_alternative<TextsAndBeats::Closed>(n)) {
        ending->end("engine stopped");
        co_return;
      }
      try {
        if (auto* text = std::get_if<std::string>(&n)) {
          j8::http::WsMessage message{false, std::move(*text)};
          auto sending = ws.send(std::move(message));
          co_await std::move(sending);
          continue;
        }
        inputs.done(TextsAndBeats::Beat{Clock::now()});
        auto since = Clock::now() - Clock::time_point(Clock::duration(last_message->load()));
        if (since > kSilence) {
          ending->end(fmt::format("no traffic for {} s", kSilence.count()));
          co_return;
        }
        auto pinging = ws.ping();
        co_await std::move(pinging);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        ending->end("connection closed");
        co_return;
      } catch (const std::exception&) {
        ending->end("connection closed");
        co_return;
      }
    }
  }

  asio::awaitable<void> session() {
    // The start options keep their defaults: nothing is pushed or requested at the start, and
    // without `on_event` the session's event lines go nowhere.
    ClipSyncConfig cfg;
    cfg.origin = s->origin;
    cfg.carried = carried;
    std::string end;
    try {
      auto running = run_clip_sync_session(to_session, to_peer, system_clipboard_access(), cfg);
      end = co_await std::move(running);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      end = std::string("engine failed: ") + e.what();
    } catch (const std::exception& e) {
      end = std::string("engine failed: ") + e.what();
    }
    ending->end(std::move(end));
  }

  // Without a `kill_changed` hook the task just finishes; the other tasks can still end the
  // connection.
  asio::awaitable<void> kill_watch(std::uint64_t seen) {
    if (!s->kill_changed) co_return;
    auto waiting = s->kill_changed(seen);
    co_await std::move(waiting);
    ending->end("kill switch engaged", kKillClose);
  }

  asio::awaitable<void> wake_watch(std::shared_ptr<async::Event> wake) {
    auto waiting = wake->wait();
    co_await std::move(waiting);
    ending->end("replaced by a newer connection from the same device");
  }
};

asio::awaitable<void> clipboard_sync_connection(Services s, ClipCaller caller, j8::http::WebSocket& ws) {
  auto started = Clock::now();
  auto [wake, number] = s->hub->register_node(caller.node);
  auto c = std::make_shared<Connection>(Connection{s, caller, ws});
  // Control frames such as pongs count as traffic, which keeps a connection with no clips from
  // reaching the silence limit.
  ws.on_control_frame([last = c->last_message] { last->store(Clock::now().time_since_epoch().count()); });
  auto ex = co_await asio::this_coro::executor;
  // Read before the watcher starts, as its baseline. A switch engaged before this point is caught
  // by the direct check after the tasks are spawned.
  std::uint64_t seen = s->kill_changes();
  auto session_task = c->session();
  auto session = async::spawn_cancellable(ex, std::move(session_task));
  auto reader_task = c->reader();
  auto reader = async::spawn_cancellable(ex, std::move(reader_task));
  auto writer_task = c->writer();
  auto writer = async::spawn_cancellable(ex, std::move(writer_task));
  auto kill_task = c->kill_watch(seen);
  auto kill = async::spawn_cancellable(ex, std::move(kill_task));
  auto wake_task = c->wake_watch(wake);
  auto replaced = async::spawn_cancellable(ex, std::move(wake_task));
  if (s->kill_switch_engaged()) c->ending->end("kill switch engaged", kKillClose);
  auto ended = c->ending->done.wait();
  co_await std::move(ended);

  {
    // The session goes first, so nothing new is queued. The writer is joined before the close, so
    // none of its sends or pings is under way when the socket closes; the reader is stopped only
    // after that.
    auto stopping = cancel_and_join(session);
    co_await std::move(stopping);
  }
  c->to_session->close();
  c->to_peer->close();
  {
    auto stopping = cancel_and_join(writer);
    co_await std::move(stopping);
  }
  {
    auto stopping = cancel_and_join(kill);
    co_await std::move(stopping);
  }
  {
    auto stopping = cancel_and_join(replaced);
    co_await std::move(stopping);
  }
  std::string reason;
  std::uint16_t code;
  {
    std::lock_guard lock(c->ending->mu);
    reason = *c->ending->reason;
    code = c->ending->code;
  }
  // The socket may already be gone. A failed close is dropped so that the hub and audit steps
  // below still run.
  try {
    auto closing = ws.close(code, reason);
    co_await std::move(closing);
  } catch (const std::exception&) {
  }
  {
    auto stopping = cancel_and_join(reader);
    co_await std::move(stopping);
  }
  // Comes after the session is joined, so the carried hash no longer changes on its behalf when
  // the resume window starts.
  s->hub->unregister(caller.node, number);
  s->hub->paused(caller.node);
  if (s->remember_sync_pair) s->remember_sync_pair(caller.node);
  log::info(kServerLog, "clipboard sync with {} ended: {}", caller.node, reason);
  if (s->audit) {
    // The status is 200 whatever ended the session; the reason, cut to 200, tells the cases apart.
    const audit::AuditRecord r = audit::make_record(
        {caller.ip_text, caller.node, caller.user, caller.route},
        {.method = "WS", .endpoint = "/v1/clipboard/sync", .scope = "control", .decision = "session-end", .status = 200,
         .result = audit::truncate_with_ellipsis(reason, 200), .duration_ms = audit::ms_since(started)});
    auto appending = s->audit->append_logged(r);
    co_await std::move(appending);
  }
}

asio::awaitable<http::Response> clipboard_sync_handler(Services s, ClipCaller caller, http::WsUpgrade upgrade) {
  // Checked before the upgrade, so the caller gets an ordinary HTTP error rather than a socket
  // that closes at once.
  if (s->kill_switch_engaged()) throw ApiError::locked("the kill switch is engaged");
  auto r = upgrade.accept([s, caller](j8::http::WebSocket& ws) -> asio::awaitable<void> {
    ws.set_message_limit(kMaxMessage);
    // The lambda is no coroutine itself: the connection coroutine copies `s` and `caller` into its
    // own frame and does not depend on the captures.
    return clipboard_sync_connection(s, caller, ws);
  });
  r.extensions.insert(j8::http::AuditNote{"clipboard sync"});
  co_return r;
}


}  // namespace

void bind_sync_route(http::Router& router, std::shared_ptr<ClipboardServices> services) {
  using namespace http;
  auto& s = services;
  // `s` is a reference, but the capture copies the shared pointer, so the route's handler keeps
  // the services alive.
  router.bind<RouteId::clipboard_sync>(with_caller(
      s, adapt<State, Ext<ClipCaller>, WsUpgradeIn>([s](StatePtr, ClipCaller c, WsUpgrade u) {
        return clipboard_sync_handler(s, std::move(c), std::move(u));
      })));
}

}  // namespace j8::daemon::clipboard
