// `j8 clip-sync <device>`: this machine's clipboard and a device's kept in
// step over the device's sync WebSocket, reconnecting with growing pauses.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/async/runtime.hpp"
#include "base/async/signal.hpp"
#include "base/async/time.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/home_network.hpp"
#include "j8/client/ws_client.hpp"
#include "j8/commands/media_commands.hpp"
#include "j8/daemon/clipboard/sync_session.hpp"
#include "j8/daemon/clipboard/texts_and_beats.hpp"

namespace j8::commands {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using daemon::clipboard::TextQueue;
using daemon::clipboard::TextsAndBeats;

constexpr auto kOpenLimit = 180s;
constexpr auto kReaderSilence = 35s;
constexpr auto kWriterPing = 10s;
constexpr auto kReaderGrace = 2s;
constexpr std::uint16_t kKillClose = 4423;


struct Connected {
  std::unique_ptr<client::WsClient> ws;
  std::string device_name;
  std::string origin;
};

asio::awaitable<Connected> connect_once(const cli::ClipSyncArgs& args) {
  Connected c;
  auto finding = client::DaemonClient::connect(args.device);
  client::DaemonClient device = co_await std::move(finding);
  auto local_finding = client::DaemonClient::local();
  client::DaemonClient local = co_await std::move(local_finding);
  c.device_name = device.name;
  c.origin = local.name;
  // Through the dial endpoint only when the R8 Aririre link runs directly on
  // the home network; a relay carries control traffic alone.
  if (device.is_dial()) {
    auto asking = client::connect_home_network_path(device);
    auto path = co_await std::move(asking);
    if (!path || !path->on_home_network) {
      throw j8::Error(fmt::format(
          "live clipboard sync never goes through R8 Aririre, which carries control traffic only: {} needs a direct "
          "connection (same network or Tailscale)",
          device.name));
    }
  }
  std::string url = device.url("/v1/clipboard/sync");
  std::optional<std::string> host;
  if (auto port = loopback_port(url)) host = fmt::format("127.0.0.1:{}", *port);
  url.replace(0, 4, "ws");
  err_line(fmt::format("connecting to {} (the person at that machine may have to approve once)...", device.name));
  try {
    auto opening = client::WsClient::open(url, host, std::chrono::duration_cast<std::chrono::milliseconds>(kOpenLimit));
    c.ws = co_await std::move(opening);
  } catch (const async::TimedOut&) {
    throw j8::Error(fmt::format(
        "{} did not answer within {} s (a firewall holding the connection, or an unanswered approval)", device.name,
        kOpenLimit.count()));
  } catch (const client::WsRefused& r) {
    throw client::api_failure_of(device.url("/v1/clipboard/sync"), r.status(), r.body());
  } catch (const std::exception& e) {
    throw j8::Error(fmt::format("cannot open the clipboard connection to {}: {}", device.name, e.what()));
  }
  co_return c;
}

struct Link {
  client::WsClient& ws;
  std::shared_ptr<TextQueue> in = std::make_shared<TextQueue>(daemon::clipboard::kSyncQueue);
  std::shared_ptr<TextQueue> out = std::make_shared<TextQueue>(daemon::clipboard::kSyncQueue);
  std::string reason;  // the reader's, once it ended

  // Ends once no frame at all has come for kReaderSilence: a ping ends the
  // wait as a message does, though it ends no read.
  asio::awaitable<void> silence() {
    while (true) {
      auto quiet_until = ws.last_heard() + kReaderSilence;
      auto now = Clock::now();
      if (now >= quiet_until) co_return;
      auto sleeping = async::sleep_for(quiet_until - now);
      co_await std::move(sleeping);
    }
  }

  asio::awaitable<void> reader() {
    while (true) {
      auto reading = ws.read();
      auto quiet = silence();
      auto race = std::move(reading) || std::move(quiet);
      auto frame = co_await std::move(race);
      if (frame.index() == 1) {
        reason = fmt::format("no answer for {} s", kReaderSilence.count());
        break;
      }
      if (!std::get<0>(frame)) break;
      auto& f = *std::get<0>(frame);
      if (f.kind == client::WsClient::Frame::Kind::close) {
        if (f.close_code) {
          reason = *f.close_code == kKillClose ? "the kill switch is engaged on that machine"
                                               : fmt::format("closed with code {}", *f.close_code);
        }
        break;
      }
      if (f.kind != client::WsClient::Frame::Kind::text) continue;
      try {
        auto handing = in->send(std::move(f.data));
        co_await std::move(handing);
      } catch (const async::ChannelClosed&) {
        break;
      }
    }
    in->close();
  }

  asio::awaitable<void> writer() {
    TextsAndBeats inputs(out, kWriterPing, kWriterPing);
    auto starting = inputs.start();
    co_await std::move(starting);
    while (true) {
      auto waiting = inputs.next();
      auto n = co_await std::move(waiting);
      if (std::holds_alternative<TextsAndBeats::Closed>(n)) {
        auto closing = ws.close();
        co_await std::move(closing);
        break;
      }
      try {
        if (auto* text = std::get_if<std::string>(&n)) {
          auto sending = ws.send_text(std::move(*text));
          co_await std::move(sending);
        } else {
          inputs.done(std::get<TextsAndBeats::Beat>(n));
          auto pinging = ws.ping();
          co_await std::move(pinging);
        }
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        break;
      }
    }
    auto stopping = inputs.stop();
    co_await std::move(stopping);
  }
};

asio::awaitable<void> join_quietly(async::TaskHandle t) {
  try {
    auto joining = t.join();
    co_await std::move(joining);
  } catch (const std::exception&) {
  }
}

struct RunEnd {
  std::string text;
  bool by_user = false;
  std::string reason;
};

// One established connection, until the session, Ctrl-C or the deadline
// ends it.
asio::awaitable<RunEnd> run_session(Connected& c, const cli::ClipSyncArgs& args, bool first,
                                    std::shared_ptr<daemon::clipboard::CarriedSyncState> carried,
                                    async::ShutdownSignal& signal, std::optional<Clock::time_point> deadline) {
  auto link = std::make_shared<Link>(Link{*c.ws});
  auto strand = c.ws->executor();
  auto reader_task = link->reader();
  auto reader = async::spawn_cancellable(strand, std::move(reader_task));
  auto writer_task = link->writer();
  auto writer = async::spawn_cancellable(strand, std::move(writer_task));
  daemon::clipboard::ClipSyncConfig cfg;
  cfg.origin = c.origin;
  cfg.on_event = [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  cfg.images = !args.no_images;
  cfg.push_at_start = args.push && first;
  cfg.request_at_start = args.pull && first;
  cfg.carried = std::move(carried);
  auto session = daemon::clipboard::run_clip_sync_session(link->in, link->out,
                                                          daemon::clipboard::system_clipboard_access(), cfg);
  auto interrupted = signal.wait();
  auto time_up = async::sleep_until(deadline);
  RunEnd end;
  std::variant<std::string, int, std::monostate> r;
  try {
    auto race = std::move(session) || std::move(interrupted) || std::move(time_up);
    r = co_await std::move(race);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // A failed listen for Ctrl-C counts as Ctrl-C.
    r = 0;
  }
  if (r.index() == 0) {
    end.text = std::get<0>(r);
  } else {
    end.text = r.index() == 1 ? "stopped" : "time is up";
    end.by_user = true;
  }
  link->in->close();
  link->out->close();
  {
    auto stopping = daemon::clipboard::cancel_and_join(writer);
    co_await std::move(stopping);
  }
  auto waiting = join_quietly(reader);
  bool in_time = co_await async::with_timeout(kReaderGrace, std::move(waiting));
  if (in_time) {
    end.reason = link->reason;
  } else {
    auto stopping = daemon::clipboard::cancel_and_join(reader);
    co_await std::move(stopping);
  }
  co_return end;
}

}  // namespace

bool is_retryable_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const client::ApiFailure& f) {
    return f.status() == 408 || f.status() == 429 || (f.status() >= 500 && f.status() <= 599);
  } catch (...) {
    return true;
  }
}

std::optional<std::uint16_t> loopback_port(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view port = url.substr(prefix.size());
  port = port.substr(0, port.find_first_of("/?"));
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

asio::awaitable<void> clip_sync_command(cli::ClipSyncArgs args) {
  auto ex = co_await asio::this_coro::executor;
  async::ShutdownSignal signal(ex);
  std::optional<Clock::time_point> deadline;
  if (args.seconds) deadline = Clock::now() + std::chrono::seconds(*args.seconds);
  auto next_pause = 1s;
  std::optional<Clock::time_point> outage;
  bool was_connected = false;
  bool first = true;
  // Across reconnects: what was last synced, so a copy made during an
  // outage is not taken for the starting state.
  auto carried = std::make_shared<daemon::clipboard::CarriedSyncState>();
  while (true) {
    std::optional<Connected> c;
    std::exception_ptr failed;
    try {
      auto connecting = connect_once(args);
      c = co_await std::move(connecting);
    } catch (...) {
      failed = std::current_exception();
    }
    if (c) {
      if (!first) err_line(fmt::format("clipboard sync: reconnected to {}", c->device_name));
      auto running = run_session(*c, args, first, carried, signal, deadline);
      RunEnd end = co_await std::move(running);
      first = false;
      err_line(fmt::format("clipboard sync ended: {}{}", end.text, end.reason.empty() ? "" : " (" + end.reason + ")"));
      was_connected = true;
      next_pause = 1s;
      outage.reset();
      if (end.by_user || end.reason.find("kill switch") != std::string::npos || args.reconnect_timeout == 0) co_return;
    } else {
      first = false;
      if (!was_connected || args.reconnect_timeout == 0 || !is_retryable_error(failed)) std::rethrow_exception(failed);
      err_line("clipboard sync: cannot reconnect yet: " + error_chain(failed));
    }
    if (!outage) outage = Clock::now();
    if (Clock::now() - *outage > std::chrono::seconds(args.reconnect_timeout)) {
      throw j8::Error(fmt::format("clipboard sync: gave up reconnecting after {} s", args.reconnect_timeout));
    }
    auto pause = next_pause;
    next_pause = std::min<std::chrono::seconds>(next_pause * 2, 15s);
    err_line(fmt::format("clipboard sync: reconnecting in {} s...", pause.count()));
    auto sleeping = async::sleep_for(pause);
    auto interrupted = signal.wait();
    auto time_up = async::sleep_until(deadline);
    std::variant<std::monostate, int, std::monostate> r;
    try {
      auto race = std::move(sleeping) || std::move(interrupted) || std::move(time_up);
      r = co_await std::move(race);
    } catch (const std::exception&) {
      co_return;
    }
    if (r.index() != 0) co_return;
  }
}

void err_line(std::string_view s) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(s.size()), s.data());
  std::fflush(stderr);
}

}  // namespace j8::commands
