#include "app/stream/streaming.hpp"

#include <boost/json.hpp>

#include "app/core/args.hpp"
#include "app/core/program.hpp"
#include "app/stream/helpers.hpp"
#include "app/stream/pairing.hpp"
#include "app/stream/state.hpp"
#include "app/stream/stream.hpp"
#include "app/stream/stream_setup.hpp"
#include "app/stream/wol.hpp"
#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"

namespace j8::app::stream {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::uint32_t arg_u32(const Call& call, std::string_view name) {
  std::uint64_t v = arg_u64(call, name);
  if (v > 0xFFFFFFFFu) throw_bad_arg(call, name, "expected u32");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Streaming::Streaming(AppContext& app, StreamingOptions options) : state_(std::make_shared<State>()) {
  state_->app = &app;
  state_->options = std::move(options);
  state_->options.links = with_default_links(std::move(state_->options.links));
  if (!state_->options.j8_program) state_->options.j8_program = app::j8_program;
}

Streaming::~Streaming() { shutdown(); }

void Streaming::register_commands(CommandTable& table) {
  std::weak_ptr<State> weak = state_;
  auto state = [weak]() {
    auto s = weak.lock();
    if (!s || s->shut_down) throw CommandError("unavailable", "the app is closing");
    return s;
  };
  table.set_task("stream_start", [state](const Call& call) { return stream_start(state(), call); });
  table.set_sync("stream_command", [state](const Call& call) -> json::value {
    std::uint32_t pid = arg_u32(call, "pid");
    const json::value* command = arg_value(call, "command");
    if (command == nullptr) throw_bad_arg(call, "command", "missing");
    send_control_line(*state(), pid, stream_command_line(*command));
    return nullptr;
  });
  table.set_sync("stream_stop", [state](const Call& call) -> json::value {
    return stream_stop(state(), arg_u32(call, "pid"));
  });
  table.set_sync("stream_pair_cancel", [state](const Call& call) -> json::value {
    return stream_pair_cancel(*state(), arg_string(call, "device"));
  });
  table.set_sync("helper_stop", [state](const Call& call) -> json::value {
    return helper_stop(*state(), arg_u64(call, "id"));
  });
  table.set_sync("stream_env", [state](const Call&) -> json::value { return stream_env(*state()); });
  table.set_sync("stream_set_client", [](const Call& call) -> json::value {
    (void)arg_string(call, "path");
    throw CommandError("forbidden", "this build always uses the J8 Remote viewer that comes with it");
  });
  table.set_task("helper_start", [state](const Call& call) -> boost::asio::awaitable<json::value> {
    HelperSpec spec = read_helper_spec(call);
    co_return run_helper(state(), std::move(spec));
  });
  table.set_task("stream_is_paired", [state](const Call& call) { return stream_is_paired(state(), call); });
  table.set_task("stream_pair", [state](const Call& call) { return stream_pair(state(), call); });
  table.set_task("stream_pair_status", [state](const Call& call) { return stream_pair_status(state(), call); });
  table.set_task("stream_unpair", [state](const Call& call) { return stream_unpair(state(), call); });
  table.set_task("stream_setup_status", [state](const Call&) { return stream_setup_status(state()); });
  table.set_task("stream_setup_enable", [state](const Call&) { return stream_setup_enable(state()); });
  table.set_task("wol_send", [](const Call& call) -> boost::asio::awaitable<json::value> {
    std::string mac = arg_string(call, "mac");
    auto broadcast = arg_optional_string(call, "broadcast");
    auto send = [mac, broadcast] { wol_send(mac, broadcast); };
    co_await async::run_blocking(std::move(send));
    co_return nullptr;
  });
}

std::string Streaming::self_check() const { return j8::json::write_compact(self_check_report(*state_)); }

void Streaming::shutdown() {
  if (state_->shut_down.exchange(true)) return;
  end_viewers(*state_);
  {
    std::lock_guard lock(state_->helpers_mutex);
    for (const auto& [id, e] : state_->helpers) {
      if (e.pid != 0) process::kill_tree(static_cast<pid_t>(e.pid), SIGKILL);
    }
  }
  // A pairing still running ends as cancelled, and its child with it.
  std::map<std::string, OneShotSender> pairings;
  {
    std::lock_guard lock(state_->pairings_mutex);
    pairings.swap(state_->pairings);
  }
  for (auto& [key, cancel] : pairings) cancel.fire();
  state_->detach_page();
}

}  // namespace j8::app::stream
