// The page's WebSocket sessions to daemons: ws_open connects and answers an
// id, ws_send queues a message, ws_close asks for the end. Each socket's
// frames and its end reach the page as events on its onEvent channel: one
// "open", then "text"/"binary", then one "close".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/bridge/answers.hpp"
#include "app/core/command.hpp"
#include "base/async/sync.hpp"

namespace j8::app::bridge {

struct WsOutgoing {
  enum class Kind { text, binary, close } kind = Kind::text;
  std::string data;
};
using WsQueue = async::Channel<WsOutgoing>;

// The open sockets by id; an entry lives until its pump ends.
struct WsTable {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<WsQueue>> sockets;
  std::mutex id_mutex;
  std::uint64_t next_id = 0;
};

boost::asio::awaitable<std::uint64_t> ws_open(std::shared_ptr<WsTable> table, std::string ip, std::string path,
                                              Channel events);
// Throws "socket closed" (kind "error") or the Base64 decoder's text.
void ws_send(WsTable& table, std::uint64_t id, std::string_view kind, std::string_view data);
void ws_close(WsTable& table, std::uint64_t id);
// Queues a Close on every open socket.
void ws_close_all(WsTable& table);


}  // namespace j8::app::bridge
