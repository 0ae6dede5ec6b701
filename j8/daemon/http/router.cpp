/*
 * Turns a request into a response by looking up its route entry once, then running the adapter in
 * that entry's slot. handle does the lookup and passes control through the gate if one is set; the
 * gate's next leads to route, which answers unmatched requests or captures path parameters and
 * awaits the adapter. Exceptions caught at either level go through response_for_exception.
 */
#include "j8/daemon/http/router.hpp"

#include <fmt/format.h>

namespace j8::daemon::http {
namespace {

std::size_t index_of(const RouteEntry* e) { return static_cast<std::size_t>(e->id); }

Adapter placeholder(const RouteEntry& e) {
  Adapter a;
  if (!e.unavailable.empty()) {
    // The coroutine reads text from the closure, not from its own frame, so this adapter must stay
    // in place until the answer is made.
    a.call = [text = e.unavailable](CallContext&) -> asio::awaitable<Response> {
      co_return error_response(ApiError::unsupported(std::string(text)));
    };
  } else {
    a.call = [name = e.name](CallContext&) -> asio::awaitable<Response> {
      co_return error_response(
          ApiError::unsupported(fmt::format("`{}` is not available in this build yet", name)));
    };
  }
  return a;
}

// Fills request.path_params from the template, raw.
void capture_params(Request& req, std::string_view tmpl) {
  req.path_params.clear();
  std::string_view path = req.path();
  std::size_t tpos = 0, ppos = 0;
  // Equality lets an empty last segment count: for "/a/{x}" and "/a/", x is captured as "". After
  // the last segment the position is size + 1, which ends the loop.
  while (tpos <= tmpl.size() && ppos <= path.size()) {
    auto tend = tmpl.find('/', tpos);
    auto pend = path.find('/', ppos);
    if (tend == std::string_view::npos) tend = tmpl.size();
    if (pend == std::string_view::npos) pend = path.size();
    auto ts = tmpl.substr(tpos, tend - tpos);
    if (ts.size() >= 2 && ts.front() == '{' && ts.back() == '}') {
      if (ts[1] == '*') {
        // Takes the rest of the path, slashes included. For "{*rest}", 7 characters, substr(2, 4)
        // gives "rest".
        req.path_params.emplace_back(std::string(ts.substr(2, ts.size() - 3)),
                                     std::string(path.substr(ppos)));
        return;
      }
      req.path_params.emplace_back(std::string(ts.substr(1, ts.size() - 2)),
                                   std::string(path.substr(ppos, pend - ppos)));
    }
    tpos = tend + 1;
    ppos = pend + 1;
  }
}

}  // namespace

Router::Router(StatePtr state) : state_(std::move(state)) {
  auto table = route_table();
  // Slots are filled by row position but read by id, so row i must carry id i.
  for (std::size_t i = 0; i < kRouteCount; ++i) adapters_[i] = placeholder(table[i]);
}

asio::awaitable<Response> Router::route(Request& req, const RouteEntry* entry) const {
  if (!entry) {
    // The upload finish takes its last segment itself, and any word there
    // but "finish" names no endpoint.
    if (req.method == Method::post && path_matches("/v1/files/upload/{id}/{action}", req.path())) {
      co_return error_response(ApiError::not_found("no such endpoint"));
    }
    if (path_known(req.path())) {
      co_return Response::json(405, boost::json::object{
                                        {"error", "bad_request"},
                                        {"message", "method not allowed for this endpoint"}});
    }
    co_return error_response(ApiError::not_found("no such endpoint"));
  }
  capture_params(req, entry->path);
  CallContext ctx{req, state_, entry};
  std::exception_ptr failure;
  // Catching here gives a waiting gate a response to inspect when an adapter throws.
  try {
    co_return co_await adapters_[index_of(entry)].call(ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return response_for_exception(failure);
}

asio::awaitable<Response> Router::handle(Request& req) const {
  const RouteEntry* entry = route_lookup(req.method, req.path());
  if (entry) {
    const Adapter& adapter = adapters_[index_of(entry)];
    // The pointer leads into adapters_, so the router must outlive its use and bind must not run
    // meanwhile.
    if (adapter.read_body) req.extensions.insert(BodyReader{&adapter.read_body});
  }
  std::exception_ptr failure;
  try {
    if (!gate_) co_return co_await route(req, entry);
    // The entry is already chosen, so changes a gate makes to the request don't select another
    // adapter.
    Next next = [this, entry](Request& r) { return route(r, entry); };
    co_return co_await gate_(req, entry, next);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return response_for_exception(failure);
}

}  // namespace j8::daemon::http
