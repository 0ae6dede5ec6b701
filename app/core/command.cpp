/*
 * A fixed list of names fills the table with placeholder bodies, which modules replace through
 * set_sync() or set_task(). dispatch() looks up the name, checks the caller, then runs a sync body
 * in place or spawns run_task() on the runtime. Either way a result or exception becomes one
 * Outcome for the reply. Commands that report progress take a Channel from their Call, whose
 * shared counter numbers the messages handed to the Page.
 */
#include "app/core/command.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <boost/json/serialize.hpp>

#include "app/core/args.hpp"
#include "base/async/runtime.hpp"

namespace j8::app {

namespace json = boost::json;

namespace {

// The stated size makes an extra name a compile error, but a name too few would compile and leave
// an empty name at the end, which the table would register too.
constexpr std::array<std::string_view, 54> kCommands = {
    "account_call", "account_join", "approver_decide", "approver_info", "approver_reset",
    "capture_download", "daemon_call", "direct_devices", "files_download", "files_upload",
    "helper_start", "helper_stop", "keychain_status", "local_home", "local_hostname",
    "local_list", "local_network_request", "login_cancel", "login_code", "login_item_set_enabled",
    "login_item_status", "login_items_open", "login_start", "microphone_request", "microphone_status",
    "notify_linux", "open_privacy_pane", "platform_info", "j8_approver_add", "j8_status",
    "j8code_installed", "j8code_open", "setup_add_computer_line", "setup_install", "setup_status",
    "stream_command", "stream_env", "stream_is_paired", "stream_pair", "stream_pair_cancel",
    "stream_pair_status", "stream_set_client", "stream_setup_enable", "stream_setup_status",
    "stream_start", "stream_stop", "stream_unpair", "tailscale_status", "transfer_cancel",
    "tray_update", "wol_send", "ws_close", "ws_open", "ws_send",
};

std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

Outcome failure(std::string text) { return Outcome{false, nullptr, std::move(text)}; }

// Any exception of a command becomes its failure text; ours carry a kind.
Outcome outcome_of(std::exception_ptr e) {
  // Rethrowing lets the handlers sort the exception by type. CommandError comes first so that its
  // own text is used, without the "error: " prefix the others get.
  try {
    std::rethrow_exception(e);
  } catch (const CommandError& error) {
    return failure(error.text());
  } catch (const std::exception& error) {
    return failure("error: " + error_chain(error));
  } catch (...) {
    return failure("error: unknown failure");
  }
}

// Parameters, not lambda captures: the coroutine's frame owns them until it ends.
boost::asio::awaitable<void> run_task(TaskCommand body, std::string name, json::object args, AppContext& app,
                                      Reply reply) {
  Outcome out;
  try {
    // The Call holds a view of `name` and a reference to `args`, both in this frame, and the
    // temporary itself lives until the co_await finishes. The body may therefore use it after
    // suspending.
    out.value = co_await body(Call{name, args, app});
  } catch (...) {
    out = outcome_of(std::current_exception());
  }
  // Replying outside the try keeps an exception thrown by the reply from being turned into a
  // second answer.
  reply(std::move(out));
}

}  // namespace

// The base is initialised first, while both strings are still whole; only then are they moved into
// the members.
CommandError::CommandError(std::string kind, std::string message)
    : j8::Error(kind.empty() ? message : kind + ": " + message), kind_(std::move(kind)), detail_(std::move(message)) {}

Channel::Channel(Page& page, std::uint64_t id) : page_(&page), id_(id), counter_(std::make_shared<Counter>()) {}

void Channel::send(json::value message) const {
  // A default-made channel has neither page nor counter, so this test must come before the counter
  // is touched.
  if (page_ == nullptr) return;
  // The index is taken and the message handed over under one lock, so the
  // page receives them in index order.
  std::lock_guard lock(counter_->mutex);
  page_->channel_message(id_, counter_->next++, std::move(message));
}

// Reserves a run of indexes in one step: with next at 5, three messages take 5, 6 and 7 and leave
// next at 8. The hand-over stays under the lock so that no send() from a copy gets in between.
void Channel::send_all(json::array messages) const {
  if (page_ == nullptr || messages.empty()) return;
  std::lock_guard lock(counter_->mutex);
  const std::uint64_t first = counter_->next;
  counter_->next += messages.size();
  page_->channel_messages(id_, first, std::move(messages));
}

void Page::channel_messages(std::uint64_t id, std::uint64_t first, json::array messages) {
  for (json::value& m : messages) channel_message(id, first++, std::move(m));
}

// Each call makes a Channel with a new counter starting at 0. A command that sends from several
// places should copy one Channel, since asking twice for the same argument would give two series
// with the same indexes.
Channel Call::channel(std::string_view name) const {
  const json::value* v = arg_value(*this, name);
  if (v == nullptr || !v->is_object()) throw_bad_arg(*this, name, "expected a channel");
  const json::value* id = v->as_object().if_contains("channel");
  if (id == nullptr || !(id->is_uint64() || (id->is_int64() && id->as_int64() >= 0)))
    throw_bad_arg(*this, name, "expected a channel");
  if (app.page == nullptr) throw CommandError("unavailable", "the page is gone");
  return Channel(*app.page, id->is_uint64() ? id->as_uint64() : static_cast<std::uint64_t>(id->as_int64()));
}

std::span<const std::string_view> command_names() { return kCommands; }
std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission(std::string_view command) { return "deny-" + dashed(command); }

CommandTable::CommandTable(std::string app_origin) : origin_(std::move(app_origin)) {
  for (std::string_view name : kCommands) {
    // The return type has to be written out: the body only throws, so it would be deduced as void
    // and not fit SyncCommand.
    entries_[std::string(name)].sync = [](const Call& call) -> json::value {
      throw CommandError("unsupported", std::string(call.command) + " is not available in this build");
    };
  }
}

void CommandTable::set_sync(std::string_view name, SyncCommand body) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) throw std::logic_error("no app command " + std::string(name));
  it->second = Entry{std::move(body), nullptr};
}

void CommandTable::set_task(std::string_view name, TaskCommand body) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) throw std::logic_error("no app command " + std::string(name));
  // The whole entry is replaced because dispatch() tests `sync` first; a placeholder left there
  // would hide the task.
  it->second = Entry{nullptr, std::move(body)};
}

void CommandTable::add_framework(std::string_view name, SyncCommand body) {
  entries_[std::string(name)] = Entry{std::move(body), nullptr};
}

bool CommandTable::has(std::string_view name) const { return entries_.contains(std::string(name)); }

void CommandTable::dispatch(const Caller& caller, std::string_view name, json::object args, AppContext& app,
                            Reply reply) const {
  // The name is looked up before the caller is checked, so an unknown name answers "not found"
  // whoever asks.
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) {
    reply(failure("command " + std::string(name) + " not found"));
    return;
  }
  // One grant: the main window's top frame on the app's own pages.
  if (caller.window != "main" || caller.origin != origin_ || !caller.main_frame) {
    reply(failure("Command " + std::string(name) + " not allowed by ACL"));
    return;
  }
  const Entry& entry = it->second;
  if (entry.sync) {
    Outcome out;
    try {
      out.value = entry.sync(Call{name, args, app});
    } catch (...) {
      out = outcome_of(std::current_exception());
    }
    // A sync command's reply runs on the dispatching thread, before dispatch() returns.
    reply(std::move(out));
    return;
  }
  // The page no longer waiting does not stop the task.
  async::spawn(app.runtime->executor(), run_task(entry.task, std::string(name), std::move(args), app, std::move(reply)));
}

}  // namespace j8::app
