// JSON-RPC 2.0 over an agent's standard input and output, one message a
// line. Each request's caller waits in its own coroutine for its answer;
// the reader task hands answers to their waiters and everything else
// (requests and notifications of the agent) to `incoming`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/sync.hpp"
#include "j8-acp/proc/agent_process.hpp"

namespace j8::acp {

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kRequestFailed = -32000;
inline constexpr const char* kNotHandled = "J8 does not handle this request";

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  boost::json::value data;
};

// What one line from the agent is.
struct RpcAnswer {
  std::uint64_t id = 0;
  std::variant<boost::json::value, RpcError> outcome;
};
struct RpcCall {  // a request (with id) or a notification (without)
  std::optional<boost::json::value> id;
  std::string method;
  boost::json::value params;
};
using RpcMessage = std::variant<RpcAnswer, RpcCall>;

// Nothing for a line that is not a JSON-RPC message we can use (not JSON,
// not an object, an answer with an id we never send). Never throws.
std::optional<RpcMessage> decode_rpc_line(std::string_view line);

// The error's "message", unwrapped once when it is itself JSON carrying
// "/error/message" or "message"; "error" when there is none.
std::string rpc_error_text(const boost::json::value& error);

using RpcResult = std::variant<boost::json::value, RpcError>;

// The answer of a request sent with send_routed: it arrives in `incoming`
// in the order the agent sent it, behind the notifications before it.
struct RoutedAnswer {
  std::uint64_t id = 0;
  RpcResult result;
};
using Incoming = std::variant<RpcCall, RoutedAnswer>;

// How one agent's dialect frames messages: Codex's app server has no
// "jsonrpc" member; Muse wants it after the others and counts ids from 1.
struct RpcFraming {
  bool jsonrpc_member = true;
  bool jsonrpc_last = false;
  std::uint64_t first_id = 0;
};

class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
 public:
  // Starts reading the agent's output; `incoming` gets the agent's calls and
  // closes when the output ends.
  static std::shared_ptr<RpcConnection> start(std::shared_ptr<AgentProcess> agent, RpcFraming framing = {});

  // Sends the request and waits for its answer. When the output ends first:
  // an RpcError "response to `<method>` never received: <reason>".
  boost::asio::awaitable<RpcResult> request(std::string method, boost::json::value params);
  // Sends the request; its answer comes as a RoutedAnswer with the id given
  // back here (an error answer when the output ends first).
  boost::asio::awaitable<std::uint64_t> send_routed(std::string method, boost::json::value params);
  // A null `params` is left out.
  boost::asio::awaitable<bool> notify(std::string method, boost::json::value params);
  boost::asio::awaitable<bool> respond(const boost::json::value& id, boost::json::value result);
  boost::asio::awaitable<bool> respond_error(const boost::json::value& id, std::int64_t code, std::string message);

  async::Channel<Incoming>& incoming() { return incoming_; }
  AgentProcess& agent() { return *agent_; }
  bool ended() const;

 private:
  struct Waiter {
    async::Event done;
    std::optional<RpcResult> result;
    bool routed = false;
    std::string method;
  };
  boost::asio::awaitable<std::uint64_t> send(std::string method, boost::json::value params, std::shared_ptr<Waiter> w);
  RpcConnection(std::shared_ptr<AgentProcess> agent, RpcFraming framing)
      : agent_(std::move(agent)), framing_(framing), next_id_(framing.first_id) {}
  boost::json::object framed(boost::json::object body) const;
  boost::asio::awaitable<void> read_loop(std::shared_ptr<async::Channel<std::string>> lines);
  void end_all(const std::string& reason);

  std::shared_ptr<AgentProcess> agent_;
  RpcFraming framing_;
  async::Channel<Incoming> incoming_{0};
  mutable std::mutex m_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters_;
  std::optional<std::string> ended_;
};

}  // namespace j8::acp
