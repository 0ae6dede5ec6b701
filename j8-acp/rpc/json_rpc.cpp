/*
 * Carries requests, answers and notifications between callers and an agent, one JSON message a
 * line. send enters a waiter under a fresh id and writes the request; read_loop decodes the
 * agent's lines, and an answer either wakes its waiter or, for a routed request, joins the agent's
 * own calls in incoming_. m_ guards the id counter, the waiters and the reason of the end.
 * Completing an entered waiter takes removing it from the map first, so a request gets one outcome
 * even when an answer, a failed write and the end of the output coincide.
 */
#include "j8-acp/rpc/json_rpc.hpp"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace j8::acp {

namespace {

std::string write(const boost::json::object& o) { return json::write_compact(boost::json::value(o)); }

// Text that is not JSON makes the parser throw, which ends in nullopt here, so rpc_error_text
// keeps an ordinary message as it is.
std::optional<std::string> inner_message(std::string_view text) {
  try {
    auto v = json::parse_value(text);
    if (!v.is_object()) return std::nullopt;
    if (auto* e = v.get_object().if_contains("error"); e && e->is_object()) {
      if (auto* m = e->get_object().if_contains("message"); m && m->is_string()) return std::string(m->get_string());
    }
    if (auto* m = v.get_object().if_contains("message"); m && m->is_string()) return std::string(m->get_string());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::string rpc_error_text(const boost::json::value& error) {
  std::string text = "error";
  if (error.is_object()) {
    if (auto* m = error.get_object().if_contains("message"); m && m->is_string()) text = m->get_string();
  }
  // A message holding the text {"message":"quota used up"} gives: quota used up. What comes out is
  // not parsed again, so deeper nesting stays as text.
  if (auto inner = inner_message(text)) return *inner;
  return text;
}

std::optional<RpcMessage> decode_rpc_line(std::string_view line) {
  boost::json::value v;
  try {
    v = json::parse_value(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  auto& o = v.get_object();
  const auto* method = o.if_contains("method");
  const auto* id = o.if_contains("id");
  // The presence of a method tells a call from an answer. An answer's id must be a whole number
  // from 0 up, because waiters_ is keyed by such numbers: -1, "3" and null are refused.
  if (!method) {
    if (!id) return std::nullopt;
    std::uint64_t n = 0;
    if (id->is_uint64()) {
      n = id->get_uint64();
    } else if (id->is_int64() && id->get_int64() >= 0) {
      n = static_cast<std::uint64_t>(id->get_int64());
    } else {
      return std::nullopt;
    }
    RpcAnswer a;
    a.id = n;
    // An "error" of null counts as success: {"id":3,"error":null,"result":5} yields 5. An error
    // that is not an object keeps code 0 and gets the text "error".
    if (const auto* e = o.if_contains("error"); e && !e->is_null()) {
      RpcError err;
      if (e->is_object()) {
        if (auto* c = e->get_object().if_contains("code"); c && c->is_int64()) err.code = c->get_int64();
        if (auto* d = e->get_object().if_contains("data")) err.data = *d;
      }
      err.message = rpc_error_text(*e);
      a.outcome = std::move(err);
    } else {
      const auto* r = o.if_contains("result");
      a.outcome = r ? *r : boost::json::value(nullptr);
    }
    return RpcMessage{std::move(a)};
  }
  if (!method->is_string()) return std::nullopt;
  RpcCall c;
  c.method = method->get_string();
  // An id of null is treated like a missing one, which makes the call a notification.
  if (id && !id->is_null()) c.id = *id;
  if (const auto* p = o.if_contains("params")) c.params = *p;
  return RpcMessage{std::move(c)};
}

std::shared_ptr<RpcConnection> RpcConnection::start(std::shared_ptr<AgentProcess> agent, RpcFraming framing) {
  auto c = std::shared_ptr<RpcConnection>(new RpcConnection(agent, framing));
  async::spawn(c->read_loop(agent->output_lines()));
  return c;
}

boost::asio::awaitable<void> RpcConnection::read_loop(std::shared_ptr<async::Channel<std::string>> lines) {
  // This reference keeps the connection, and through it the agent, alive until the output ends;
  // letting go of the other pointers does not stop the loop.
  auto self = shared_from_this();
  while (auto line = co_await lines->receive()) {
    auto msg = decode_rpc_line(*line);
    if (!msg) continue;
    if (auto* a = std::get_if<RpcAnswer>(&*msg)) {
      std::shared_ptr<Waiter> w;
      {
        std::lock_guard lock(m_);
        auto it = waiters_.find(a->id);
        // No waiter means the id was never sent, was answered already, or belongs to a request
        // whose caller stopped waiting; the answer is dropped.
        if (it == waiters_.end()) continue;
        w = it->second;
        waiters_.erase(it);
      }
      if (w->routed) {
        incoming_.try_send(Incoming{RoutedAnswer{a->id, std::move(a->outcome)}});
      } else {
        // The result goes in before the event is set, because request reads it as soon as it
        // wakes.
        w->result = std::move(a->outcome);
        w->done.set();
      }
    } else {
      incoming_.try_send(Incoming{std::move(std::get<RpcCall>(*msg))});
    }
  }
  // Has to run before the close: it still puts the error answers of routed requests into
  // incoming_.
  end_all("the agent's output ended");
  incoming_.close();
}

void RpcConnection::end_all(const std::string& reason) {
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(m_);
    // The reason is set and the map emptied under one lock, so a concurrent send either is in the
    // map and gets failed below, or sees ended_ and fails itself. Waiters that are not routed get
    // no result here; request builds their error from ended_.
    ended_ = reason;
    waiters.swap(waiters_);
  }
  for (auto& [id, w] : waiters) {
    if (w->routed) {
      incoming_.try_send(Incoming{RoutedAnswer{
          id, RpcError{kRequestFailed, fmt::format("response to `{}` never received: {}", w->method, reason), {}}}});
    }
    w->done.set();
  }
}

boost::json::object RpcConnection::framed(boost::json::object body) const {
  if (!framing_.jsonrpc_member) return body;
  if (framing_.jsonrpc_last) {
    body["jsonrpc"] = "2.0";
    return body;
  }
  // Objects keep insertion order, so putting the member first takes a new object:
  // {"id":0,"method":"m"} becomes {"jsonrpc":"2.0","id":0,"method":"m"}.
  boost::json::object msg;
  msg["jsonrpc"] = "2.0";
  for (auto& kv : body) msg[kv.key()] = std::move(kv.value());
  return msg;
}

bool RpcConnection::ended() const {
  std::lock_guard lock(m_);
  return ended_.has_value();
}

// Registers the waiter and writes the request; the id, or nothing written
// (the waiter then holds the failure).
boost::asio::awaitable<std::uint64_t> RpcConnection::send(std::string method, boost::json::value params,
                                                          std::shared_ptr<Waiter> w) {
  w->method = method;
  std::uint64_t id = 0;
  std::optional<std::string> ended;
  {
    std::lock_guard lock(m_);
    id = next_id_++;
    if (ended_) {
      ended = ended_;
    } else {
      // Entered before the write, since the answer can arrive while write_line is still suspended
      // and read_loop would drop it if it found no waiter.
      waiters_[id] = w;
    }
  }
  auto fail = [&](const std::string& why) {
    RpcError e{kRequestFailed, fmt::format("response to `{}` never received: {}", method, why), {}};
    if (w->routed) {
      incoming_.try_send(Incoming{RoutedAnswer{id, std::move(e)}});
    } else {
      w->result = std::move(e);
    }
    w->done.set();
  };
  if (ended) {
    fail(*ended);
    co_return id;
  }
  boost::json::object msg;
  msg["id"] = id;
  // Copied rather than moved, because fail still needs the name if the write goes wrong.
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!co_await agent_->write_line(write(framed(std::move(msg))))) {
    bool mine = false;
    {
      std::lock_guard lock(m_);
      // If the entry is already gone, read_loop or end_all has taken charge of this waiter, and
      // failing it here would give a second outcome.
      mine = waiters_.erase(id) > 0;
    }
    if (mine) fail("the agent's input is closed");
  }
  co_return id;
}

// The RoutedAnswer can be in incoming_ before this returns its id, for instance when the
// connection has already ended, so a reader of incoming_ must cope with an id it does not know
// yet.
boost::asio::awaitable<std::uint64_t> RpcConnection::send_routed(std::string method, boost::json::value params) {
  auto w = std::make_shared<Waiter>();
  w->routed = true;
  co_return co_await send(std::move(method), std::move(params), w);
}

boost::asio::awaitable<RpcResult> RpcConnection::request(std::string method, boost::json::value params) {
  auto w = std::make_shared<Waiter>();
  std::uint64_t id = co_await send(method, std::move(params), w);
  try {
    co_await w->done.wait();
  } catch (...) {
    // The wait was broken off, for example by cancellation. Without the erase the abandoned waiter
    // would stay in the map until an answer or the end of the output.
    std::lock_guard lock(m_);
    waiters_.erase(id);
    throw;
  }
  // Woken without a result means end_all set the event, so the reason is read from ended_ under
  // the lock.
  if (!w->result) {
    std::lock_guard lock(m_);
    co_return RpcError{kRequestFailed,
                       fmt::format("response to `{}` never received: {}", method, ended_.value_or("the connection ended")), {}};
  }
  co_return std::move(*w->result);
}

// Has no id and enters no waiter, so true says only that the line was written, not that the agent
// acted on it.
boost::asio::awaitable<bool> RpcConnection::notify(std::string method, boost::json::value params) {
  boost::json::object msg;
  msg["method"] = method;
  if (!params.is_null()) msg["params"] = std::move(params);
  co_return co_await agent_->write_line(write(framed(std::move(msg))));
}

// The id goes back as the JSON value the agent sent, so a string id stays a string and the agent
// can match it.
boost::asio::awaitable<bool> RpcConnection::respond(const boost::json::value& id, boost::json::value result) {
  boost::json::object msg;
  msg["id"] = id;
  msg["result"] = std::move(result);
  co_return co_await agent_->write_line(write(framed(std::move(msg))));
}

boost::asio::awaitable<bool> RpcConnection::respond_error(const boost::json::value& id, std::int64_t code,
                                                          std::string message) {
  boost::json::object err;
  err["code"] = code;
  err["message"] = std::move(message);
  boost::json::object msg;
  msg["id"] = id;
  msg["error"] = std::move(err);
  co_return co_await agent_->write_line(write(framed(std::move(msg))));
}

}  // namespace j8::acp
