// The router built from the route table: one adapter per route, the answers
// for unknown paths (404) and wrong methods (405), and the gate hook that the
// daemon core fills. Built once before serving, then shared read-only.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/route_table.hpp"

namespace j8::daemon::http {

using Next = std::function<asio::awaitable<Response>(Request&)>;
// Sees every request before routing: the request, its entry (null when no
// entry matches) and the rest of the road. It answers itself or calls next,
// and sees the response next made (with its AuditNote) before returning it.
using Gate = std::function<asio::awaitable<Response>(Request&, const RouteEntry*, const Next&)>;

// The inputs a route's handler takes, in order, as adapter kinds joined by ",".
std::string_view route_inputs(std::string_view route_name) noexcept;

class Router {
 public:
  // Every route answers with its placeholder until bound: 501 `unsupported`
  // "`<name>` is not available in this build yet"; the workspace routes
  // answer that J8 FS is not available on this operating system.
  explicit Router(StatePtr state = {});

  // Replaces a route's adapter. Throws std::logic_error for an unknown route
  // or an adapter whose inputs differ from the route's.
  void bind(std::string_view route_name, Adapter adapter);
  void set_gate(Gate gate) { gate_ = std::move(gate); }

  // Serves one request to its answer. Never throws.
  asio::awaitable<Response> handle(Request& request) const;

 private:
  asio::awaitable<Response> route(Request& request, const RouteEntry* entry) const;

  StatePtr state_;
  Gate gate_;
  std::array<Adapter, kRouteCount> adapters_;
};

}  // namespace j8::daemon::http
