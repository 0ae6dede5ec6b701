#include "j8/daemon/sessions/routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/async/signal.hpp"
#include "base/async/time.hpp"
#include "base/http/websocket.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/journal/sessions_folder.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/sessions/replies.hpp"
#include "j8/daemon/sessions/start.hpp"

namespace j8::daemon::sessions {

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "j8::daemon::sessions";
constexpr std::string_view kHiddenTitle = "Agent session";
constexpr std::string_view kHiddenQuestion = "Permission request";
constexpr int kCloseChecks = 100;
constexpr int kForcedChecks = 40;
constexpr auto kCheckEvery = 50ms;

Response ok_with_note(std::string note) {
  auto r = Response::json(200, boost::json::object{{"ok", true}});
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

Response json_with_note(unsigned status, const boost::json::value& v, std::string note) {
  auto r = Response::json(status, v);
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
  auto running = async::run_blocking(std::move(f));
  co_return co_await std::move(running);
}

bool sees_titles(const SessionServices& s, const state::Caller& c) {
  return s.has_agents_scope && s.has_agents_scope(c);
}

}  // namespace

asio::awaitable<Response> session_start_handler(Services s, state::Caller caller, StartBody body) {
  std::exception_ptr failure;
  try {
    auto starting = start_session(s, std::move(caller), std::move(body));
    co_return co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

asio::awaitable<Response> list_sessions_handler(Services s, state::Caller caller) {
  std::exception_ptr failure;
  try {
    auto job = [r = s->registry] { return r->list(); };
    auto listing = blocking(std::move(job));
    auto list = co_await std::move(listing);
    bool titles = sees_titles(*s, caller);
    boost::json::array out;
    for (auto& summary : list) {
      if (!titles) summary.title = std::string(kHiddenTitle);
      out.push_back(json::to_value(summary));
    }
    co_return json_with_note(200, out, fmt::format("sessions={}", list.size()));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

asio::awaitable<Response> get_session_handler(Services s, state::Caller caller, std::string key) {
  std::exception_ptr failure;
  try {
    auto job = [r = s->registry, key] { return r->detail(key); };
    auto reading = blocking(std::move(job));
    auto [summary, pending] = co_await std::move(reading);
    // A caller that may not act on chats sees neither the chat's title nor
    // what its questions are about (commands, diffs).
    if (!sees_titles(*s, caller)) {
      summary.title = std::string(kHiddenTitle);
      for (auto& p : pending) {
        p.title = std::string(kHiddenQuestion);
        p.detail.reset();
      }
    }
    auto v = records::session_detail_value(json::to_value(summary).as_object(), pending);
    co_return json_with_note(200, v, fmt::format("session {}: pending={}", key, summary.pending));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

asio::awaitable<Response> prompt_session_handler(Services s, std::string key, PromptBody body) {
  std::exception_ptr failure;
  try {
    std::size_t chars = text::count_chars(body.text);
    std::size_t images = body.images.size();
    s->registry->prompt(key, body.text, std::move(body.images));
    co_return ok_with_note(fmt::format("session {}: prompt ({} chars, {} images)", key, chars, images));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

asio::awaitable<Response> config_session_handler(Services s, std::string key, ConfigBody body) {
  std::exception_ptr failure;
  try {
    std::string shown = audit::truncate_with_ellipsis(body.id, 60);
    s->registry->set_config(key, body.id, body.value);
    co_return ok_with_note(fmt::format("session {}: config {}", key, shown));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

asio::awaitable<Response> cancel_session_handler(Services s, std::string key) {
  std::exception_ptr failure;
  try {
    s->registry->cancel(key);
    co_return ok_with_note(fmt::format("session {}: turn cancelled, open permissions cancelled", key));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

asio::awaitable<Response> close_session_handler(Services s, std::string key) {
  std::exception_ptr failure;
  try {
    auto job = [r = s->registry, key] { return r->summary(key); };
    auto reading = blocking(std::move(job));
    auto summary = co_await std::move(reading);
    s->registry->close(key);
    co_return ok_with_note(fmt::format("session close {} {}", key, summary ? summary_text(*summary) : ""));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

asio::awaitable<Response> delete_session_handler(Services s, std::string key) {
  std::exception_ptr failure;
  try {
    auto& r = *s->registry;
    auto job = [reg = s->registry, key] { return reg->summary(key); };
    auto reading = blocking(std::move(job));
    auto summary = co_await std::move(reading);
    // The key becomes a file name: nothing outside the sessions folder.
    if (!acp::is_valid_session_key(key)) throw acp::SessionError(acp::SessionErrorKind::not_found, "no such session");
    bool was_running = false;
    if (auto rs = r.find_live(key)) {
      was_running = true;
      r.close(key);
      for (int i = 0; i < kCloseChecks && r.is_live(key); ++i) co_await async::sleep_for(kCheckEvery);
      if (r.is_live(key)) {
        rs->terminate_process_group();
        for (int i = 0; i < kForcedChecks && r.is_live(key); ++i) co_await async::sleep_for(kCheckEvery);
      }
    }
    // Forgotten before the file goes: a run that outlives the waits cannot
    // bring the chat back when it ends.
    bool stored = r.forget(key);
    auto remove = [folder = r.folder(), key] { return folder->remove(acp::journal_file_name(key)); };
    auto removing = blocking(std::move(remove));
    bool removed = co_await std::move(removing);
    if (!was_running && !(stored && removed)) {
      throw acp::SessionError(acp::SessionErrorKind::not_found, "no such session");
    }
    if (s->state_changed && summary) s->state_changed("delete", *summary);
    co_return ok_with_note(fmt::format("session delete {} {}", key, summary ? summary_text(*summary) : ""));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

namespace {

// Gives back the stream's place however it ends.
struct StreamPlace {
  explicit StreamPlace(std::shared_ptr<SessionServices> services) : s(std::move(services)) {}
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;
  std::shared_ptr<SessionServices> s;
  ~StreamPlace() {
    if (s) s->open_event_streams.fetch_sub(1);
  }
};

struct StreamInputs {
  std::vector<records::Stamped> replay;
  acp::EventReceiver receiver;
  bool live = false;
  std::shared_ptr<StreamPlace> place;
  std::shared_ptr<approvals::KillSwitch> kill;
  std::uint64_t kill_seen = 0;
};

asio::awaitable<void> close_with(j8::http::WebSocket& ws, std::uint16_t code) {
  std::string reason;
  auto closing = ws.close(code, std::move(reason));
  co_await std::move(closing);
}

std::string frame_text(const records::Stamped& e) {
  try {
    return json::to_json(e);
  } catch (const std::exception&) {
    return {};
  }
}

// Completes when the kill switch is engaged after `seen`; a notice that
// finds it released again is passed over.
asio::awaitable<void> kill_engaged(std::shared_ptr<approvals::KillSwitch> kill, std::uint64_t seen) {
  if (!kill) {
    co_await async::until_cancelled();
    co_return;
  }
  for (;;) {
    seen = co_await kill->changed(seen);
    if (kill->engaged()) co_return;
  }
}

asio::awaitable<void> stream_session_events(StreamInputs in, j8::http::WebSocket& ws) {
  try {
    for (const auto& e : in.replay) {
      j8::http::WsMessage m{false, frame_text(e)};
      auto sending = ws.send(std::move(m));
      co_await std::move(sending);
    }
    in.replay.clear();
    if (!in.live) {
      co_await close_with(ws, 1000);
      co_return;
    }
    // The client only listens: its messages are read and dropped; its close
    // or its going away ends the stream.
    auto gone = std::make_shared<async::Event>();
    auto ex = co_await asio::this_coro::executor;
    auto reader = async::spawn_cancellable(
        ex, [](j8::http::WebSocket& ws, std::shared_ptr<async::Event> gone) -> asio::awaitable<void> {
          try {
            while (co_await ws.read()) {
            }
          } catch (const std::exception&) {
          }
          gone->set();
        }(ws, gone));
    struct StopReader {
      async::TaskHandle& h;
      ~StopReader() { h.cancel(); }
    } stop_reader{reader};
    for (;;) {
      auto receiving = in.receiver.receive();
      auto leaving = gone->wait();
      auto killing = kill_engaged(in.kill, in.kill_seen);
      auto next = co_await async::on_own_strand(std::move(receiving) || std::move(leaving) || std::move(killing));
      if (next.index() == 1) co_return;
      if (next.index() == 2) {
        co_await close_with(ws, 4423);
        co_return;
      }
      auto& item = std::get<0>(next);
      if (!item) {
        // The kill switch ends chats and their journals with them: a
        // journal's end that the switch caused closes as the switch does.
        const bool killed = in.kill && in.kill->engaged();
        co_await close_with(ws, killed ? 4423 : 1000);
        co_return;
      }
      if (std::holds_alternative<acp::Lagged>(*item)) {
        co_await close_with(ws, 1013);
        co_return;
      }
      j8::http::WsMessage m{false, frame_text(std::get<records::Stamped>(*item))};
      auto sending = ws.send(std::move(m));
      co_await std::move(sending);
    }
  } catch (const std::exception&) {
    // The client went away or a send failed: the stream ends quietly.
  }
}

}  // namespace

asio::awaitable<Response> session_events_handler(Services s, std::string key, records::SessionEventsQuery query,
                                                 http::WsUpgrade upgrade) {
  std::exception_ptr failure;
  try {
    const std::uint64_t since = query.since.value_or(0);
    StreamInputs in;
    in.kill = s->kill;
    // Taken before the replay: an engage from here on ends the stream.
    in.kill_seen = s->kill ? s->kill->changes() : 0;
    auto job = [r = s->registry, key, since] { return r->events_since(key, since); };
    auto reading = blocking(std::move(job));
    auto got = co_await std::move(reading);
    if (s->open_event_streams.fetch_add(1) >= kMaxEventStreams) {
      s->open_event_streams.fetch_sub(1);
      throw ApiError::busy(
          fmt::format("{} event streams are already open on this machine; close one first", kMaxEventStreams));
    }
    in.place = std::make_shared<StreamPlace>(s);
    in.replay = std::move(got.events);
    in.receiver = std::move(got.receiver);
    in.live = got.live;
    auto shared = std::make_shared<StreamInputs>(std::move(in));
    auto r = upgrade.accept([shared](j8::http::WebSocket& ws) { return stream_session_events(std::move(*shared), ws); });
    r.extensions.insert(j8::http::AuditNote{fmt::format("events of session {} since {}", key, since)});
    co_return r;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure);
}

namespace {

asio::awaitable<void> watch_kill_switch_for_sessions(Services s) {
  std::uint64_t seen = s->kill->changes();
  for (;;) {
    seen = co_await s->kill->changed(seen);
    // A notice is acted on only while the switch is engaged.
    if (!s->kill->engaged()) continue;
    log::warn(kLog, "kill switch engaged: stopping all agent sessions");
    s->registry->stop_all();
  }
}

asio::awaitable<void> stop_sessions_on_interrupt(Services s) {
  try {
    co_await async::wait_for_shutdown_signal();
  } catch (const std::exception& e) {
    log::warn(kLog, "cannot watch for the console interrupt: {}", e.what());
  }
  s->registry->stop_all();
}

}  // namespace

void start_session_watchers(Services s) {
  if (!s || !s->registry) return;
  if (s->kill) async::spawn(watch_kill_switch_for_sessions(s));
  async::spawn(stop_sessions_on_interrupt(s));
}

}  // namespace j8::daemon::sessions
