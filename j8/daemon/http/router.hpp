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

class Router {
 public:
  // Every route answers with its placeholder until bound: 501 `unsupported`
  // with the row's own text for a route this build does not serve, else
  // "`<name>` is not available in this build yet".
  explicit Router(StatePtr state = {});

  // Replaces the route's adapter. Compiles only for a handler that takes
  // the row's inputs in the row's order and reads the file path the row
  // names.
  template <RouteId id, class... In>
    requires(takes_inputs<In...>(route_row(id)) && reads_file_path<In...>(route_row(id).file))
  void bind(TypedAdapter<In...> adapter) {
    adapters_[static_cast<std::size_t>(id)] = std::move(adapter);
    bound_[static_cast<std::size_t>(id)] = true;
  }
  // Whether a handler was bound to the route, and the adapter that serves it.
  bool bound(RouteId id) const { return bound_[static_cast<std::size_t>(id)]; }
  const Adapter& adapter(RouteId id) const { return adapters_[static_cast<std::size_t>(id)]; }
  void set_gate(Gate gate) { gate_ = std::move(gate); }

  // Serves one request to its answer. Never throws.
  asio::awaitable<Response> handle(Request& request) const;

 private:
  asio::awaitable<Response> route(Request& request, const RouteEntry* entry) const;

  StatePtr state_;
  Gate gate_;
  std::array<Adapter, kRouteCount> adapters_;
  std::array<bool, kRouteCount> bound_{};
};

}  // namespace j8::daemon::http
