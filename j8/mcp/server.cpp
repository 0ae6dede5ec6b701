/*
 * Serves MCP over standard input and output as JSON-RPC, one message per line. The read loop
 * splits input into lines and starts a coroutine for each request, which dispatches the method and
 * queues its answer for a single writer task. Requests can therefore overlap and be answered out
 * of order, sharing a table of requests in flight and a count of running ones. Tools are kept
 * sorted by name; they have to be added before sealing, which fixes the text of the listing. At
 * the end of input the server waits briefly for running requests, then closes the output.
 */
#include "j8/mcp/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async/async.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8-acp/proc/agent_process.hpp"
#include "j8-acp/rpc/json_rpc.hpp"
#include "j8/cli/cli.hpp"

namespace j8::mcp {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kLog = "j8::mcp";
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
// One input line at most; a longer one is skipped whole.
constexpr std::size_t kMaxLine = 64u << 20;
// Bounds the wait for running requests after the input has ended.
constexpr auto kDrainLimit = std::chrono::seconds(5);

// Sent to the client by "initialize" and "server/discover". The literals are joined without a
// separator, so each piece has to end with its own space.
constexpr std::string_view kInstructions =
    "J8 Remote: control the user's own machines from one place. Call `devices` first: it lists every machine "
    "(tailnet and J8 account, as separate rows) with the `route` this machine uses to reach it and the `device` "
    "value to pass. Then use `run`, `screenshot`, `windows`, `clipboard_*` and the `files_*` tools with a device "
    "name. `transfer` moves a file or folder from one device to another (build on one, send the result to "
    "another); `files_copy` does the same through this machine. Typical flow: `run` a build on the Linux or Windows "
    "box, `transfer` the output to the Mac, then build or launch there. `run` blocks until the command ends (up to "
    "3600 s); for longer jobs start it detached or hand it to Claude Code on that machine with `agent_start`. For "
    "GUI work use `ax` or a labeled `screenshot` to get numbered elements, then `input` with `element`. `agent_*` "
    "tools run Claude Code or Codex on a machine. Each target must be running `j8 daemon`. A device with `route: "
    "j8-connect (control only)` is reached through the user's J8 account relay: everything works except data over "
    "1 MB per request (big files, large screenshots), which needs the same network or tailnet. Each machine has an "
    "access policy: other devices' file reads, screenshots, windows, clipboard, agent logs and captures, as well as "
    "run, input, agents and file writes, wait for a person on that machine to approve by default (a call blocks "
    "until they decide; see `approvals`; J8's own data folders and credential stores are never readable "
    "remotely), and a `locked` error means its kill switch is engaged. Errors carry the daemon's code and message.";

bool known_version(std::string_view v) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), v) != kProtocolVersions.end();
}

bj::array versions_array() {
  bj::array a;
  for (auto v : kProtocolVersions) a.emplace_back(v);
  return a;
}

bj::object server_implementation() { return bj::object{{"name", "j8"}, {"version", cli::kVersion}}; }

// Watches a copy of `fd` through `sd`; false when the descriptor cannot be
// watched (a regular file), and then nothing is held.
bool watch_copy_of(int fd, asio::posix::stream_descriptor& sd) {
  // The stream descriptor closes what it holds when destroyed; working on a copy leaves the
  // process's own descriptor open.
  int copy = ::dup(fd);
  if (copy < 0) return false;
  boost::system::error_code ec;
  sd.assign(copy, ec);
  // Only a successful assign passes ownership to sd, so after a failure the copy has to be closed
  // here.
  if (!ec) return true;
  ::close(copy);
  return false;
}

// Standard input: an asynchronous descriptor, or blocking reads on the pool
// where the descriptor cannot be watched (a regular file).
class Input {
 public:
  explicit Input(const asio::any_io_executor& ex) : sd_(ex), async_(watch_copy_of(STDIN_FILENO, sd_)) {}
  // Returns 0 for the end of input and for an error alike, and read_loop stops on either. The
  // caller's buffer must stay alive until the read completes.
  asio::awaitable<std::size_t> read_some(char* data, std::size_t size) {
    if (async_) {
      boost::system::error_code ec;
      std::size_t n =
          co_await sd_.async_read_some(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
      co_return ec ? 0 : n;
    }
    ssize_t n = co_await async::run_blocking([data, size] { return ::read(STDIN_FILENO, data, size); });
    co_return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  // Has to stay declared before async_: members are initialised in this order, and the initialiser
  // of async_ already uses sd_. The same holds in Output.
  asio::posix::stream_descriptor sd_;
  bool async_ = false;
};

// Standard output: one writer task, each message one whole line.
class Output {
 public:
  explicit Output(const asio::any_io_executor& ex) : sd_(ex), async_(watch_copy_of(STDOUT_FILENO, sd_)) {}
  // Queues the message as one line and returns without waiting for the write. Since run() is the
  // only writer, lines of concurrent requests cannot mix.
  void send(const bj::object& message) {
    std::string line = j8::json::write_compact(message);
    line += '\n';
    lines_.try_send(std::move(line));
  }
  // A message already written as one line of compact JSON.
  void send_line(std::string line) {
    line += '\n';
    lines_.try_send(std::move(line));
  }
  // Makes receive() in run() come back empty, which ends the writer and sets done_.
  void close() { lines_.close(); }
  asio::awaitable<void> run() {
    for (;;) {
      auto line = co_await lines_.receive();
      if (!line) break;
      // After a failed write the loop goes on taking lines and drops them, so the queue keeps
      // emptying and done_ is still set after close().
      if (broken_) continue;
      if (async_) {
        boost::system::error_code ec;
        co_await asio::async_write(sd_, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) broken_ = true;
      } else {
        std::string_view rest = *line;
        // write() may take only part of a line: of 100 bytes with 60 written, the remaining 40 go
        // out in the next round.
        while (!rest.empty()) {
          ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
          if (n <= 0) {
            broken_ = true;
            break;
          }
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    }
    done_.set();
  }
  async::Event& done() { return done_; }

 private:
  asio::posix::stream_descriptor sd_;
  bool async_ = false;
  bool broken_ = false;
  async::Channel<std::string> lines_{0};
  async::Event done_;
};

// State of one client session, shared by the read loop and all request coroutines; what they touch
// together is therefore atomic or behind a mutex. It holds the server by reference, so the
// McpServer must outlive it.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(const McpServer& server, const asio::any_io_executor& ex) : server(server), ex(ex), out(ex) {}

  const McpServer& server;
  asio::any_io_executor ex;
  Output out;
  std::shared_mutex client_mu;
  std::optional<bj::object> client_info;  // the parameters of "initialize"
  // Set by "initialize" and never reset; from then on check_meta no longer demands the `_meta`
  // fields of every request.
  std::atomic<bool> initialized{false};
  std::mutex inflight_mu;
  // The key is the id as JSON text, so the number 1 and the string "1" are different requests.
  std::map<std::string, bool> inflight;  // request id (compact JSON) -> cancelled
  std::atomic<std::size_t> running{0};

  void answer(const bj::value& id, bj::value result) {
    out.send(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }
  // A null data means there is none, and the key is left out of the error object.
  void answer_error(const bj::value& id, std::int64_t code, std::string message, bj::value data = nullptr) {
    bj::object err{{"code", code}, {"message", std::move(message)}};
    if (!data.is_null()) err["data"] = std::move(data);
    out.send(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}});
  }
  void notify(std::string method, bj::object params) {
    out.send(bj::object{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}});
  }

  // Returns a pointer into params, valid only as long as params is, or null when `_meta` is
  // missing or no object.
  static const bj::object* meta_of(const bj::value& params) {
    if (!params.is_object()) return nullptr;
    auto* m = params.get_object().if_contains("_meta");
    return m && m->is_object() ? &m->get_object() : nullptr;
  }

  // The `_meta` checks of every request but "initialize"; true when it is
  // served in the stateless form.
  bool check_meta(const std::string& method, const bj::value& params) {
    const bj::object* meta = meta_of(params);
    const bj::value* version = meta ? meta->if_contains(kMetaVersion) : nullptr;
    // A version that is named but unknown is refused in both forms, before it is decided which one
    // applies.
    if (version && version->is_string() && !known_version(version->get_string()))
      throw RpcFailure(-32022, "Unsupported protocol version",
                       bj::object{{"requested", version->get_string()}, {"supported", versions_array()}});
    // Until "initialize" has been handled every request counts as stateless. Afterwards only
    // server/discover and requests that name kLatestVersion do.
    bool stateless = method == "server/discover" || !initialized.load() ||
                     (version && version->is_string() && version->get_string() == kLatestVersion);
    if (!stateless) return false;
    // Both fields are checked before throwing, so that one error names everything that is wrong.
    std::vector<std::string_view> bad;
    if (!version || !version->is_string()) bad.push_back(kMetaVersion);
    const bj::value* caps = meta ? meta->if_contains(kMetaCapabilities) : nullptr;
    if (!caps || !caps->is_object()) bad.push_back(kMetaCapabilities);
    if (!bad.empty()) {
      std::string keys;
      for (auto k : bad) {
        if (!keys.empty()) keys += ", ";
        keys += k;
      }
      throw RpcFailure(-32602, "request _meta is missing or has malformed required fields: " + keys);
    }
    return true;
  }

  // Grants a known version as asked, except kLatestVersion, which is not given out over
  // "initialize". That one, an unknown one and a missing one get the fallback.
  std::string agree_version(const bj::value& params) {
    const bj::value* asked = params.is_object() ? params.get_object().if_contains("protocolVersion") : nullptr;
    if (asked && asked->is_string() && known_version(asked->get_string()) && asked->get_string() != kLatestVersion)
      return std::string(asked->get_string());
    J8_LOG_DEBUG(kLog, "client requested a protocol version unavailable over initialize; falling back to a "
                       "supported version");
    // Taken by position, so reordering kProtocolVersions or adding an entry at its front changes
    // the fallback.
    return std::string(kProtocolVersions[3]);
  }

  // Returns the result or throws; serve_request turns either into the answer. stateless is set
  // before the dispatch and stays false for "initialize" and when check_meta throws.
  asio::awaitable<bj::value> handle(const std::string& method, const bj::value& params, bool& stateless) {
    // Comes before check_meta because a client that is just starting the classic form has not set
    // `initialized` yet and would be held to the stateless rules.
    if (method == "initialize") {
      {
        std::unique_lock lock(client_mu);
        client_info = params.is_object() ? params.get_object() : bj::object{};
      }
      initialized = true;
      bj::object info = McpServer::server_info();
      info["protocolVersion"] = agree_version(params);
      co_return info;
    }
    stateless = check_meta(method, params);
    if (method == "server/discover") {
      bj::object info = McpServer::server_info();
      co_return bj::object{{"supportedVersions", versions_array()},
                           {"capabilities", info["capabilities"]},
                           {"instructions", info["instructions"]},
                           {"_meta", bj::object{{"io.modelcontextprotocol/serverInfo", server_implementation()}}}};
    }
    if (method == "ping") {
      // ping exists only in the classic form; a stateless one is answered like an unknown method,
      // with -32601.
      if (stateless) throw RpcFailure(-32601, method);
      co_return bj::object{};
    }
    if (method == "tools/list") co_return bj::object{{"tools", server.list_tools_sorted()}};
    if (method == "tools/call") {
      CallContext ctx;
      if (const bj::object* meta = meta_of(params)) {
        // A token of another type, such as a fraction or an object, is ignored and the call runs
        // without one.
        if (auto* t = meta->if_contains("progressToken"); t && (t->is_string() || t->is_int64() || t->is_uint64()))
          ctx.progress_token = *t;
      }
      auto self = shared_from_this();
      // The callback holds its own reference to the connection, so the connection exists for as
      // long as a handler keeps the callback.
      ctx.notify = [self](std::string m, bj::object p) { self->notify(std::move(m), std::move(p)); };
      // Params that are no object count as {}, for which call_tool reports "tool not found". The
      // object is static because p is a reference used across the co_await.
      static const bj::object empty;
      const bj::object& p = params.is_object() ? params.get_object() : empty;
      co_return co_await server.call_tool(ctx, p);
    }
    // Only "tools" is among the capabilities, yet these methods get empty lists instead of an
    // error.
    if (method == "completion/complete") co_return bj::object{{"completion", bj::object{{"values", bj::array{}}}}};
    if (method == "prompts/list") co_return bj::object{{"prompts", bj::array{}}};
    if (method == "resources/list") co_return bj::object{{"resources", bj::array{}}};
    if (method == "resources/templates/list") co_return bj::object{{"resourceTemplates", bj::array{}}};
    throw RpcFailure(-32601, method);
  }

  // tools/list in the classic form: the catalogue's text as it stands.
  bool answer_listing(const bj::value& id, const std::string& method, const bj::value& params) {
    if (method != "tools/list" || server.tools_text().empty()) return false;
    try {
      if (check_meta(method, params)) return false;
    } catch (const RpcFailure&) {
      return false;  // answered by the ordinary road
    }
    // Text is joined without building a JSON value; that works because the id and the stored
    // listing are both complete JSON already.
    out.send_line(R"({"jsonrpc":"2.0","id":)" + j8::json::write_compact(id) + R"(,"result":{"tools":)" +
                  server.tools_text() + "}}");
    return true;
  }

  // Runs one request from dispatch to answer. The parameters are taken by value because the
  // coroutine goes on after on_line, which owned them, has returned.
  asio::awaitable<void> serve_request(bj::value id, std::string method, bj::value params) {
    std::string key = j8::json::write_compact(id);
    // After the try block exactly one of result and failure is set, which the choice of answer
    // below relies on.
    std::optional<bj::value> result;
    std::optional<RpcFailure> failure;
    bool stateless = false;
    try {
      result = co_await handle(method, params, stateless);
    } catch (const RpcFailure& f) {
      failure = f;
    } catch (const std::exception& e) {
      // -32603 is JSON-RPC's internal error: here, whatever a handler or the dispatch throws other
      // than RpcFailure.
      failure = RpcFailure(-32603, error_chain(e));
    }
    // Cancelling does not interrupt the handler: the work runs to its end and only the answer is
    // withheld. Flag and entry are taken under one lock, so a cancellation arriving later finds
    // nothing to mark.
    bool cancelled = false;
    {
      std::lock_guard lock(inflight_mu);
      auto it = inflight.find(key);
      if (it != inflight.end()) {
        cancelled = it->second;
        inflight.erase(it);
      }
    }
    // Revision 2026-07-28 marks every result as complete (no input asked
    // for), and a listing's as not to be cached: nothing here changes, but
    // a device's answers do.
    if (stateless && result && result->is_object()) {
      auto& o = result->get_object();
      o["resultType"] = "complete";
      if (method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
          method == "resources/templates/list" || method == "server/discover") {
        o["ttlMs"] = 0;
        o["cacheScope"] = "private";
      }
    }
    if (!cancelled) {
      if (result) {
        answer(id, std::move(*result));
      } else {
        answer_error(id, failure->code, failure->message, failure->data);
      }
    }
    --running;
  }

  void on_line(std::string_view line) {
    auto msg = acp::decode_rpc_line(line);
    if (!msg) {
      J8_LOG_DEBUG(kLog, "skipped an input line that is no JSON-RPC message");
      return;
    }
    auto* call = std::get_if<acp::RpcCall>(&*msg);
    if (!call) return;  // an answer: this server sends no requests
    // Without an id it is a notification, which gets no answer; the only one acted on is the
    // cancellation.
    if (!call->id) {
      if (call->method == "notifications/cancelled" && call->params.is_object()) {
        if (auto* rid = call->params.get_object().if_contains("requestId")) {
          std::lock_guard lock(inflight_mu);
          auto it = inflight.find(j8::json::write_compact(*rid));
          if (it != inflight.end()) it->second = true;
        }
      }
      return;
    }
    // Answered at once on the reading side, with no entry in inflight, so such a listing cannot be
    // cancelled.
    if (answer_listing(*call->id, call->method, call->params)) return;
    {
      std::lock_guard lock(inflight_mu);
      // Entered here and not in the coroutine, so that a cancellation on the very next line
      // already finds the request.
      inflight[j8::json::write_compact(*call->id)] = false;
    }
    // Counted before the spawn; otherwise the final wait could see 0 while an accepted request has
    // not started yet.
    ++running;
    async::spawn(ex, shared_from_this()->serve_request(std::move(*call->id), std::move(call->method),
                                                       std::move(call->params)));
  }

  asio::awaitable<void> read_loop() {
    Input in(ex);
    // Keeps an unfinished line between reads, as one 64 KiB chunk may end in the middle of a
    // message or hold several.
    acp::LineSplitter lines(kMaxLine);
    auto each = [this](std::string line) {
      if (!line.empty()) on_line(line);
    };
    std::vector<char> buf(64 * 1024);
    for (;;) {
      std::size_t n = co_await in.read_some(buf.data(), buf.size());
      if (n == 0) break;
      lines.feed(std::string_view(buf.data(), n), each);
    }
    // A last line without a newline is still handled once the input has ended.
    if (auto last = lines.end()) each(std::move(*last));
  }
};

}  // namespace

// The version here is a starting value: "initialize" overwrites it with the agreed one, and
// "server/discover" takes only the capabilities and instructions.
bj::object McpServer::server_info() {
  return bj::object{{"protocolVersion", kLatestVersion},
                    {"capabilities", bj::object{{"tools", bj::object{}}}},
                    {"serverInfo", server_implementation()},
                    {"instructions", kInstructions}};
}

// Keeps routes_ sorted by name with no duplicates: a route whose name exists replaces the old one.
// A name that breaks the rules is logged but still added.
void McpServer::add_tool_route(ToolRoute route) {
  auto name = route.name;
  // The test for empty has to come first, since front() and back() need at least one character.
  bool bad = name.empty() || name.size() > 128 || name.front() == '-' || name.front() == '.' ||
             name.back() == '-' || name.back() == '.' ||
             std::any_of(name.begin(), name.end(), [](char c) {
               return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.');
             });
  if (bad) log::warn(kLog, "tool name `{}` breaks the MCP naming rules", name);
  auto it = std::lower_bound(routes_.begin(), routes_.end(), name,
                             [](const ToolRoute& r, std::string_view n) { return r.name < n; });
  if (it != routes_.end() && it->name == name) {
    *it = std::move(route);
  } else {
    routes_.insert(it, std::move(route));
  }
}

// A binary search, which depends on the order that add_tool_route maintains; null when there is no
// such tool.
const ToolRoute* McpServer::find(std::string_view name) const {
  auto it = std::lower_bound(routes_.begin(), routes_.end(), name,
                             [](const ToolRoute& r, std::string_view n) { return r.name < n; });
  return it != routes_.end() && it->name == name ? &*it : nullptr;
}

// Stores the listing as text for answer_listing. Call it after the last add_tool_route, because a
// route added later is missing from the stored text.
void McpServer::seal() { tools_text_ = j8::json::write_compact(list_tools_sorted()); }

bj::array McpServer::list_tools_sorted() const {
  bj::array tools;
  tools.reserve(routes_.size());
  for (const auto& r : routes_)
    tools.push_back(bj::object{{"name", r.name}, {"description", r.description}, {"inputSchema", *r.input_schema}});
  return tools;
}

// Ends in one of three ways: a tool result, an error turned into a tool result, or an RpcFailure
// passed on to become a JSON-RPC error.
asio::awaitable<ToolResult> McpServer::call_tool(CallContext& ctx, const bj::object& params) const {
  const bj::value* name = params.if_contains("name");
  const ToolRoute* route = name && name->is_string() ? find(name->get_string()) : nullptr;
  if (!route) throw RpcFailure(-32602, "tool not found");
  const bj::value* args = params.if_contains("arguments");
  // Copied because the handler takes the value over while params is const. Missing arguments
  // become null, which extract_params reads as {}.
  bj::value arguments = args ? *args : bj::value(nullptr);
  ToolResult result;
  bool parameter_failure = false;
  try {
    auto work = route->handler(ctx, std::move(arguments));
    result = co_await std::move(work);
  } catch (const RpcFailure& f) {
    // A parameter failure is the agent's to correct: a tool result, with no
    // footer (no device was resolved).
    constexpr std::string_view kPrefix = "failed to deserialize parameters:";
    // The prefix has to match the message built in extract_params, since -32602 alone does not
    // identify a parameter failure. Other RpcFailures are thrown on.
    if (f.code != -32602 || std::string_view(f.message).substr(0, kPrefix.size()) != kPrefix) throw;
    result = text_result(f.message, true);
    parameter_failure = true;
  } catch (const std::exception&) {
    result = error_result(std::current_exception());
  }
  // Footers are added to error results too, as a handler may have recorded some before it failed.
  if (!parameter_failure) append_footers(result, ctx.footers);
  co_return result;
}

// Serves until the input ends and then shuts down in order: wait for running requests, close the
// queue, let the writer finish.
asio::awaitable<void> run_mcp_server() {
  log::info(kLog, "j8 mcp {} serving on stdio", cli::kVersion);
  const McpServer server = mcp_tool_list();
  auto ex = async::Runtime::current()->executor();
  auto conn = std::make_shared<Connection>(server, ex);
  // The writer starts before the first line is read, so answers go out while input is still
  // arriving.
  async::spawn(ex, conn->out.run());
  co_await async::run_on(ex, conn->read_loop());
  // Requests still running get a few seconds to answer.
  auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (conn->running.load() > 0 && std::chrono::steady_clock::now() < deadline)
    co_await async::sleep_for(std::chrono::milliseconds(20));
  if (conn->running.load() > 0) log::warn(kLog, "timed out draining in-flight responses");
  // Closed only after the wait, so that requests finishing within the limit can still queue their
  // answers.
  conn->out.close();
  // Limited as well, because a client that no longer reads could hold up the writer for good.
  co_await async::with_timeout(std::chrono::seconds(2), conn->out.done().wait());
}

}  // namespace j8::mcp
