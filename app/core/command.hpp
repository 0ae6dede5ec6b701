// The app's commands: the page calls them by name with one JSON object of
// arguments and gets a JSON value or a failure text "<kind>: <message>".
// The table knows exactly the 54 commands of the access list (each one
// answers "unsupported: ..." until a module sets it) and the few framework
// functions the page may use. Dispatch checks the caller first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"

namespace j8::async {
class Runtime;
}

namespace j8::app {

// A command's own failure; what the page reads is text(). A few failures
// have no kind ("socket closed"): their text is the message alone.
class CommandError : public j8::Error {
 public:
  CommandError(std::string kind, std::string message);
  const std::string& kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string text() const { return kind_.empty() ? detail_ : kind_ + ": " + detail_; }

 private:
  std::string kind_;
  std::string detail_;
};

// What a command gets of the page. Every member may be called from any
// thread: the shell hands each message to the page on its main thread, in
// the order of the calls.
class Page {
 public:
  virtual ~Page() = default;
  // An app event ("j8stream-open", "stream-event", ...) to every listener.
  virtual void emit(std::string_view event, boost::json::value payload) = 0;
  // One message of channel `id`; `index` counts from 0 per channel.
  virtual void channel_message(std::uint64_t id, std::uint64_t index, boost::json::value message) = 0;
  // Messages `first`, `first` + 1, ... of channel `id` in one hand-over: the
  // shell passes a run of them to the page in one call (a busy socket's
  // frames), not one call each. By default one channel_message each.
  virtual void channel_messages(std::uint64_t id, std::uint64_t first, boost::json::array messages);
};

// A progress channel the page passed as an argument ({"channel": <id>}).
// Copies share one counter, so messages keep their order across copies.
class Channel {
 public:
  Channel() = default;
  Channel(Page& page, std::uint64_t id);
  void send(boost::json::value message) const;
  // The messages in this order, in one hand-over to the page.
  void send_all(boost::json::array messages) const;
  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return page_ != nullptr; }

 private:
  struct Counter {
    std::mutex mutex;
    std::uint64_t next = 0;
  };
  Page* page_ = nullptr;
  std::uint64_t id_ = 0;
  std::shared_ptr<Counter> counter_;
};

// A yes/no question to the person, answered on the main thread (GTK in the
// app, scripted in tests). Never called on the main thread itself.
struct Confirmation {
  std::string title;
  std::string message;
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
};
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual boost::asio::awaitable<bool> confirm(Confirmation question) = 0;
};

// What every command may use; it outlives every command call.
struct AppContext {
  async::Runtime* runtime = nullptr;
  Page* page = nullptr;
  Dialogs* dialogs = nullptr;
};

// One call as the command sees it.
struct Call {
  std::string_view command;
  const boost::json::object& args;
  AppContext& app;
  // The channel named by argument `name`; "invalid args" when it is missing
  // or not a channel.
  Channel channel(std::string_view name) const;
};

using SyncCommand = std::function<boost::json::value(const Call&)>;
// The task gets its own copy of the arguments; `call.args` refers to it.
using TaskCommand = std::function<boost::asio::awaitable<boost::json::value>(const Call&)>;

// The 54 command names of the access list, in its order.
std::span<const std::string_view> command_names();
// "allow-" and the name with each "_" as "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The answer to one call: a value, or a failure text.
struct Outcome {
  bool ok = true;
  boost::json::value value;
  std::string error;
};
// Called exactly once per dispatched call, from any thread.
using Reply = std::function<void(Outcome)>;

// Who calls: the page's window label and the origin of its document.
struct Caller {
  std::string window;
  std::string origin;
  bool main_frame = true;
};

class CommandTable {
 public:
  // `app_origin` is the only origin admitted (the app's own scheme).
  explicit CommandTable(std::string app_origin);

  // Replaces the command's body; throws std::logic_error for a name that is
  // not one of the 54 (or of the framework functions the shell adds).
  void set_sync(std::string_view name, SyncCommand body);
  void set_task(std::string_view name, TaskCommand body);
  // A framework function the page may call ("app:version", ...): granted
  // like the commands, set by the shell only.
  void add_framework(std::string_view name, SyncCommand body);
  bool has(std::string_view name) const;

  // Checks the caller, then runs a sync command at once or starts a task
  // command on app.runtime. Refusals: "Command <name> not allowed by ACL"
  // for a foreign window, origin or frame; "command <name> not found" for a
  // name it does not know.
  void dispatch(const Caller& caller, std::string_view name, boost::json::object args, AppContext& app,
                Reply reply) const;

 private:
  struct Entry {
    SyncCommand sync;
    TaskCommand task;
  };
  std::string origin_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace j8::app
