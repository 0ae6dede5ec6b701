// The daemon's own readings of request bodies (ApiJson) and query strings
// (ApiQuery), and the framework-style query reading of the routes that
// answer its failures in plain text. Records are declared with base/json
// member tables; query strings are read by base/records' reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "base/records/query.hpp"
#include "j8/daemon/http/adapter.hpp"

namespace j8::daemon::http {

// "invalid JSON body: Expected request with `Content-Type: application/json`"
// unless the header names application/json or an application/*+json type.
bool is_json_content_type(std::optional<std::string_view> value) noexcept;

// The limit a body read whole is held to: the route's own, under the
// application-wide one.
std::uint64_t body_limit_for(const RouteEntry* route) noexcept;

// The refusal of a failed read, as "invalid JSON body: Failed to ...".
ApiError json_refusal(const json::ReadError& e);
ApiError buffer_refusal(const std::exception& e);
ApiError content_type_refusal();

// Reads bytes already taken as T, refusals as above.
template <class T>
T read_json_body(std::string_view bytes) {
  try {
    return json::from_json<T>(bytes);
  } catch (const json::ReadError& e) {
    throw json_refusal(e);
  }
}

// Whether record T has a member called `name` (as an object reads it).
template <class T>
constexpr bool record_has_member(std::string_view name) {
  if constexpr (requires { json::Record<T>::members; }) {
    return std::apply([&](const auto&... f) { return (f.matches(name) || ...); }, json::Record<T>::members);
  } else {
    return false;
  }
}

// ---- adapter inputs ----

// ApiJson: the body as record T (or a free JSON value). The request guard
// reads it first (read_whole) and leaves its BodyReading on the request; the
// handler then takes that reading instead of the bytes.
template <class T>
struct Json {
  static constexpr Input kind = Input::json;
  using type = T;
  static constexpr bool reads_member(std::string_view name) { return record_has_member<T>(name); }
  static BodyReading read_whole(const Request& request, std::string_view bytes) {
    BodyReading out;
    if (!is_json_content_type(request.headers.get("content-type"))) {
      out.refusal = content_type_refusal();
      return out;
    }
    try {
      T record = read_json_body<T>(bytes);
      out.value = json::to_value(record);
      out.record = std::move(record);
    } catch (const ApiError& e) {
      out.refusal = e;
    }
    return out;
  }
  static asio::awaitable<Taken<type>> take(CallContext& c) {
    if (const auto* read = c.request.extensions.get<BodyReading>()) {
      if (read->refusal) co_return error_response(*read->refusal);
      if (const T* record = std::any_cast<T>(&read->record)) co_return *record;
    }
    if (!is_json_content_type(c.request.headers.get("content-type"))) {
      co_return error_response(content_type_refusal());
    }
    std::string_view bytes;
    std::optional<ApiError> refused;
    try {
      bytes = co_await c.request.read_body(body_limit_for(c.route));
    } catch (const BodyReadError& e) {
      refused = buffer_refusal(e);
    }
    if (refused) co_return error_response(*refused);
    try {
      co_return read_json_body<T>(bytes);
    } catch (const ApiError& e) {
      co_return error_response(e);
    }
  }
};

struct JsonValue : Json<boost::json::value> {
  static constexpr Input kind = Input::json_value;
};

// The optional body of the rescan route: none for an empty or blank body;
// the content type is not looked at.
template <class T>
struct OptJson {
  static constexpr Input kind = Input::json_opt;
  using type = std::optional<T>;
  static asio::awaitable<Taken<type>> take(CallContext& c) {
    std::string_view bytes;
    std::optional<Response> refused;
    try {
      bytes = co_await c.request.read_body(body_limit_for(c.route));
    } catch (const BodyTooLarge& e) {
      refused = plain_text(413, std::string("Failed to buffer the request body: ") + e.what());
    } catch (const BodyReadError& e) {
      refused = plain_text(400, std::string("Failed to buffer the request body: ") + e.what());
    }
    if (refused) co_return std::move(*refused);
    if (bytes.find_first_not_of(" \t\r\n\f") == std::string_view::npos) co_return type();
    try {
      co_return type(json::from_json<T>(bytes));
    } catch (const json::ReadError& e) {
      co_return error_response(ApiError::bad_request(std::string("invalid JSON body: ") + e.what()));
    }
  }
};

namespace detail {

// Reads the query as record T; `refuse` answers a query that does not read.
template <class T, Response (*refuse)(const records::QueryError&)>
struct QueryReading {
  using type = T;
  // Query strings know no aliases.
  static constexpr bool reads_member(std::string_view name) {
    if constexpr (requires { json::Record<T>::members; }) {
      return std::apply([&](const auto&... f) { return ((f.name == name) || ...); }, json::Record<T>::members);
    } else {
      return false;
    }
  }
  static asio::awaitable<Taken<type>> take(CallContext& c) {
    try {
      co_return records::read_query<T>(c.request.query());
    } catch (const records::QueryError& e) {
      co_return refuse(e);
    }
  }
};

inline Response json_query_refusal(const records::QueryError& e) {
  return error_response(records::query_api_error(e));
}
inline Response plain_query_refusal(const records::QueryError& e) {
  return plain_text(400, records::query_refusal_text(e));
}

}  // namespace detail

// ApiQuery: the query as record T; refusals are the JSON bad_request.
template <class T>
struct Query : detail::QueryReading<T, detail::json_query_refusal> {
  static constexpr Input kind = Input::query;
};

// The framework's query reading: refusals in plain text.
template <class T>
struct FQuery : detail::QueryReading<T, detail::plain_query_refusal> {
  static constexpr Input kind = Input::fquery;
};

}  // namespace j8::daemon::http
