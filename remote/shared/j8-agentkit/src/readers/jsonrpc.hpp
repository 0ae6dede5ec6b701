// A small synchronous client of an agent's app server: a child that speaks
// JSON-RPC 2.0 on its standard input and output, one message a line. It
// starts the agent, sends requests and notifications, waits for the
// matching answer with a time limit, refuses the agent's own requests and
// ends the agent's whole process group when done.
//
// One owner calls a client, one call at a time, on its own thread; one
// reader thread per client parses the agent's output into a bounded queue,
// so an agent that talks while nobody listens waits instead of filling our
// memory.
//
//   auto c = AppServerClient::start(codex_app_server_command(codex, {}));
//   c->request("initialize", {{"clientInfo", app_server_client_info()}}, 20s);  // listings.hpp
//   c->notify("initialized", nullptr);
//   auto limits = c->request("account/rateLimits/read", nullptr, 20s);
//   c->kill_child_tree();  // or let `c` go
//
// Every call throws AppServerError; what() is the text for people.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "remote/shared/j8-agentkit/src/runner.hpp"

namespace j8::agentkit {

// Output lines longer than this (line feed included) are skipped.
inline constexpr std::size_t kAppServerLineMax = 33554432;
// Notifications kept while a request waits; later ones are dropped.
inline constexpr std::size_t kAppServerNotificationsKept = 1000;
// The reader stops reading while this many values, or this many bytes of
// their lines, wait to be taken.
inline constexpr std::size_t kAppServerQueueValues = 256;
inline constexpr std::size_t kAppServerQueueBytes = 64u << 20;
inline constexpr std::int64_t kAppServerRefusalCode = -32601;
inline constexpr std::string_view kAppServerRefusal = "J8 import client: not supported";

// Why a call failed; what() is the text for people.
class AppServerError : public j8::Error {
 public:
  enum class Kind { start, timeout, exited, rpc, io };
  static AppServerError start(std::string os_text);
  static AppServerError timeout(std::string_view method);
  static AppServerError exited();
  static AppServerError rpc(std::int64_t code, std::string message);
  static AppServerError io(std::string text);

  Kind kind() const { return kind_; }
  std::int64_t code() const { return code_; }             // rpc only

 private:
  AppServerError(Kind k, std::string text, std::int64_t code = 0, std::string msg = {})
      : j8::Error(std::move(text)), kind_(k), code_(code), msg_(std::move(msg)) {}
  Kind kind_;
  std::int64_t code_;
  std::string msg_;
};

// What one output line is.
struct AppServerFrame {
  enum class Kind { request, notification, answer, other } kind = Kind::other;
  boost::json::value value;
};
// One line, white space around the value allowed; nothing when it is not
// JSON. Never throws.
std::optional<AppServerFrame> decode_app_server_line(std::string_view line);
// An answer's outcome: its result (null when absent), or AppServerError
// rpc when it has an `error` member.
boost::json::value app_server_answer_result(const boost::json::value& answer);

// What to start: program, args, env pairs (applied last), cwd, PATH.
using AppServerCommand = RunSpec;

class AppServerClient {
 public:
  // Starts the agent under the fixed child environment. Throws
  // AppServerError start.
  static std::unique_ptr<AppServerClient> start(const AppServerCommand& command);
  // Ends the agent (kill_child_tree) when it still runs.
  ~AppServerClient();
  AppServerClient(const AppServerClient&) = delete;
  AppServerClient& operator=(const AppServerClient&) = delete;

  // Sends the request and waits at most `limit` for its answer; gives its
  // result. Throws AppServerError (timeout, exited, rpc, io). A late answer
  // is dropped by the next request.
  boost::json::value request(std::string_view method, const boost::json::value& params,
                             std::chrono::milliseconds limit);
  // Throws AppServerError exited or io.
  void notify(std::string_view method, const boost::json::value& params);
  // Closes the agent's input, gives it 500 ms to leave, then ends its
  // process group. Never fails.
  void kill_child_tree();

  // The notifications that arrived while requests waited, oldest first.
  const std::vector<boost::json::value>& notifications() const { return notifications_; }
  pid_t pid() const { return child_.pid(); }

 private:
  struct Queue;
  AppServerClient() = default;
  void write_message(const boost::json::value& message);
  static void read_loop(int fd, int wake_fd, std::shared_ptr<Queue> q);

  j8::process::Child child_;
  j8::fs::Fd stdin_fd_;
  j8::fs::Fd wake_read_, wake_write_;  // tells the reader to stop
  std::shared_ptr<Queue> queue_;
  std::thread reader_;
  std::vector<boost::json::value> notifications_;
  std::uint64_t next_id_ = 0;
};

}  // namespace j8::agentkit
