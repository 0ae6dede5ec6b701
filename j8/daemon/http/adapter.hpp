// Route handler adapters: an adapter takes a route's inputs from the request
// one after the other, in the route's fixed order, answers itself when one
// cannot be taken (later inputs, the body included, are then not taken), and
// otherwise calls the handler with them.
//
//   router.bind<RouteId::agent_stop>(adapt<State, PathParam>(agent_stop_handler));
//
// Each input names its kind; Router::bind checks at compile time that the
// kinds are the route row's inputs, so a handler cannot be wired in the wrong
// order.
#pragma once

#include <any>
#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/http/error_response.hpp"
#include "base/http/message.hpp"
#include "base/http/websocket.hpp"
#include "j8/daemon/http/route_table.hpp"

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::http {

using StatePtr = std::shared_ptr<state::DaemonState>;

// What an adapter works on for one request. The request outlives the call.
struct CallContext {
  Request& request;
  const StatePtr& state;
  const RouteEntry* route;
};

template <class T>
using Taken = std::variant<T, Response>;

// A request body read once, by the request guard, with the reader of the
// route's own handler. Every later step (descriptions, grant targets, the
// handler) uses this one result, so no step can read the bytes differently.
struct BodyReading {
  std::any record;                          // the handler's record; empty when refused
  std::optional<ApiError> refusal;          // the reader's refusal
  std::optional<boost::json::value> value;  // the record written back as JSON, for the checks
};
using BodyReadFn = std::function<BodyReading(const Request&, std::string_view bytes)>;

// Put on each request by the router when the route's handler reads its body
// whole; points into the router, which outlives every request.
struct BodyReader {
  const BodyReadFn* read = nullptr;
};

struct Adapter {
  std::function<asio::awaitable<Response>(CallContext&)> call;
  // Set when one input reads the body whole as a record.
  BodyReadFn read_body;
  // Whether one of the inputs reads the file path the route's row names.
  bool (*reads_file_path)(const FilePath&) = nullptr;
};

// An adapter that still carries its input types, for Router::bind's check.
template <class... In>
struct TypedAdapter : Adapter {};

// The name a missing-extension answer gives for T: T::extension_type_name
// when the type declares one.
template <class T>
std::string extension_type_name() {
  if constexpr (requires { T::extension_type_name; }) {
    return std::string(T::extension_type_name);
  } else {
    return typeid(T).name();
  }
}

Response missing_extension(std::string_view type_name);

// ---- inputs -------------------------------------------------------------

struct State {
  static constexpr Input kind = Input::state;
  using type = StatePtr;
  static Taken<type> take_now(CallContext& c) { return c.state; }
  static asio::awaitable<Taken<type>> take(CallContext& c) { co_return take_now(c); }
};

// A copy of a value the gate stored in the request (the caller record, the
// direct peer); 500 in plain text when it is missing.
template <class T>
struct Ext {
  static constexpr Input kind = Input::ext;
  using type = T;
  static Taken<type> take_now(CallContext& c) {
    if (const T* v = c.request.extensions.get<T>()) return *v;
    return missing_extension(extension_type_name<T>());
  }
  static asio::awaitable<Taken<type>> take(CallContext& c) { co_return take_now(c); }
};

template <class T>
struct OptExt {
  static constexpr Input kind = Input::ext_opt;
  using type = std::optional<T>;
  static Taken<type> take_now(CallContext& c) {
    if (const T* v = c.request.extensions.get<T>()) return type(*v);
    return type();
  }
  static asio::awaitable<Taken<type>> take(CallContext& c) { co_return take_now(c); }
};

// Whether the request carries the marker T.
template <class T>
struct Flag {
  static constexpr Input kind = Input::flag;
  using type = bool;
  static Taken<type> take_now(CallContext& c) { return c.request.extensions.contains<T>(); }
  static asio::awaitable<Taken<type>> take(CallContext& c) { co_return take_now(c); }
};

// The route's single path parameter, percent-decoded.
struct PathParam {
  static constexpr Input kind = Input::param;
  using type = std::string;
  static asio::awaitable<Taken<type>> take(CallContext& c);
};

struct HeadersIn {
  static constexpr Input kind = Input::headers;
  using type = Headers;
  static Taken<type> take_now(CallContext& c) { return c.request.headers; }
  static asio::awaitable<Taken<type>> take(CallContext& c) { co_return take_now(c); }
};

struct Target {
  static constexpr Input kind = Input::target;
  using type = std::string;
  static Taken<type> take_now(CallContext& c) { return c.request.target; }
  static asio::awaitable<Taken<type>> take(CallContext& c) { co_return take_now(c); }
};

// The body not yet read; valid while the handler runs.
struct BodyStream {
  static constexpr Input kind = Input::body_stream;
  using type = std::reference_wrapper<BodySource>;
  static Taken<type> take_now(CallContext& c) { return std::ref(c.request.body_stream()); }
  static asio::awaitable<Taken<type>> take(CallContext& c) { co_return take_now(c); }
};

struct WholeRequest {
  static constexpr Input kind = Input::request;
  using type = std::reference_wrapper<Request>;
  static Taken<type> take_now(CallContext& c) { return std::ref(c.request); }
  static asio::awaitable<Taken<type>> take(CallContext& c) { co_return take_now(c); }
};

// The handle of an acceptable WebSocket upgrade. The handler answers with
// accept(serve); serve then runs on the upgraded connection.
class WsUpgrade {
 public:
  Response accept(std::function<asio::awaitable<void>(WebSocket&)> serve) const;
};

struct WsUpgradeIn {
  static constexpr Input kind = Input::ws;
  using type = WsUpgrade;
  static asio::awaitable<Taken<type>> take(CallContext& c);
};

// ---- adapt --------------------------------------------------------------

namespace detail {

// An input that is taken without waiting (nothing to read off the wire).
template <class In>
concept TakenAtOnce = requires(CallContext& c) { In::take_now(c); };

// Every input at once, without a coroutine frame per input.
template <std::size_t I, class Inputs, class Values>
std::optional<Response> take_all_now(CallContext& c, Values& vals) {
  if constexpr (I == std::tuple_size_v<Inputs>) {
    return std::nullopt;
  } else {
    using In = std::tuple_element_t<I, Inputs>;
    auto r = In::take_now(c);
    if (auto* resp = std::get_if<Response>(&r)) return std::move(*resp);
    std::get<I>(vals).emplace(std::move(std::get<0>(r)));
    return take_all_now<I + 1, Inputs>(c, vals);
  }
}

template <std::size_t I, class Inputs, class Values>
asio::awaitable<std::optional<Response>> take_all(CallContext& c, Values& vals) {
  if constexpr (I == std::tuple_size_v<Inputs>) {
    co_return std::nullopt;
  } else {
    using In = std::tuple_element_t<I, Inputs>;
    auto r = co_await In::take(c);
    if (auto* resp = std::get_if<Response>(&r)) co_return std::move(*resp);
    std::get<I>(vals).emplace(std::move(std::get<0>(r)));
    co_return co_await take_all<I + 1, Inputs>(c, vals);
  }
}

// An input that reads the body whole: In::read_whole(request, bytes).
template <class In>
concept ReadsWholeBody = requires(const Request& r, std::string_view b) {
  { In::read_whole(r, b) } -> std::same_as<BodyReading>;
};

template <class... In>
BodyReadFn body_reader() {
  BodyReadFn fn;
  (
      [&] {
        if constexpr (ReadsWholeBody<In>) fn = &In::read_whole;
      }(),
      ...);
  return fn;
}

// An input that reads named members (a query or body record):
// In::reads_member(name).
template <class In>
constexpr bool reads_file_path(const FilePath& p) {
  if constexpr (requires { In::reads_member(std::string_view()); }) {
    const bool from_query = In::kind == Input::query || In::kind == Input::fquery;
    const bool from_body = In::kind == Input::json;
    if (p.from == PathFrom::query && !from_query) return false;
    if (p.from == PathFrom::body && !from_body) return false;
    return In::reads_member(p.member);
  } else {
    return false;
  }
}

}  // namespace detail

// Whether handlers taking In... read the file path `p` names.
template <class... In>
constexpr bool reads_file_path(const FilePath& p) {
  return p.from == PathFrom::none || (detail::reads_file_path<In>(p) || ...);
}

// Whether In... are the row's inputs, in its order.
template <class... In>
constexpr bool takes_inputs(const RouteEntry& row) {
  const std::array<Input, sizeof...(In)> kinds{In::kind...};
  auto declared = row.inputs.list();
  if (declared.size() != kinds.size()) return false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (declared[i] != kinds[i]) return false;
  }
  return true;
}

// `handler` takes the inputs' types in order and returns
// asio::awaitable<Response>; an ApiError it throws becomes the JSON error
// answer, any other exception `internal`.
template <class... In, class F>
TypedAdapter<In...> adapt(F handler) {
  TypedAdapter<In...> a;
  a.read_body = detail::body_reader<In...>();
  a.reads_file_path = [](const FilePath& p) { return reads_file_path<In...>(p); };
  a.call = [handler = std::move(handler)](CallContext& c) -> asio::awaitable<Response> {
    std::tuple<std::optional<typename In::type>...> vals;
    std::optional<Response> refused;
    if constexpr ((detail::TakenAtOnce<In> && ...)) {
      refused = detail::take_all_now<0, std::tuple<In...>>(c, vals);
    } else {
      refused = co_await detail::take_all<0, std::tuple<In...>>(c, vals);
    }
    if (refused) co_return std::move(*refused);
    std::exception_ptr failure;
    try {
      co_return co_await std::apply(
          [&](auto&... v) { return handler(std::move(*v)...); }, vals);
    } catch (...) {
      failure = std::current_exception();
    }
    co_return response_for_exception(failure);
  };
  return a;
}

}  // namespace j8::daemon::http
