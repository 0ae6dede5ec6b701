// The daemon's own readings of request bodies (ApiJson) and query strings
// (ApiQuery), and the framework-style query reading of the routes that
// answer its failures in plain text. Records are declared with base/json
// member tables; nothing here is written per record.
#pragma once

#include <cmath>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/record.hpp"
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

// ---- query strings ----

// Pairs of an application/x-www-form-urlencoded text, decoded ('+' is a
// blank; invalid UTF-8 becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

namespace detail {

// A query value as the member's JSON form: texts stay strings, numbers and
// truth values are parsed from the text. Throws DataError with the reader's
// wording when the text does not parse.
boost::json::value query_bool(const std::string& v);
boost::json::value query_unsigned(const std::string& v);
boost::json::value query_signed(const std::string& v);
boost::json::value query_float(const std::string& v);

template <class M>
struct strip_optional {
  using type = M;
};
template <class M>
struct strip_optional<std::optional<M>> {
  using type = M;
};

template <class M>
boost::json::value query_value(const std::string& v) {
  using V = typename strip_optional<M>::type;
  if constexpr (std::is_same_v<V, bool>) {
    return query_bool(v);
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    return query_unsigned(v);
  } else if constexpr (std::is_integral_v<V>) {
    return query_signed(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    return query_float(v);
  } else {
    return boost::json::string(v);
  }
}

}  // namespace detail

// Reads a query string into T through T's member table. Failure texts are
// the record reader's ("missing field `path`", "duplicate field `x`", ...).
// Throws json::ReadError or json::DataError.
template <class T>
T read_query(std::string_view query) {
  boost::json::object obj;
  for (auto& [name, value] : form_pairs(query)) {
    bool known = false;
    json::for_each_member<T>([&](const auto& f) {
      if (known || !f.matches(name)) return;
      known = true;
      using M = typename std::decay_t<decltype(f)>::value_type;
      if (obj.contains(f.name)) throw json::DataError(json::duplicate_field_text(f.name));
      obj[f.name] = detail::query_value<M>(value);
    });
  }
  return json::from_value<T>(obj);
}

std::string query_failure_text(const std::exception& e);

// ---- adapter inputs ----

// ApiJson: the body as record T (or a free JSON value).
template <class T>
struct Json {
  static constexpr std::string_view kind = "json";
  using type = T;
  static asio::awaitable<Taken<type>> take(CallContext& c) {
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
  static constexpr std::string_view kind = "json_value";
};

// The optional body of the rescan route: none for an empty or blank body;
// the content type is not looked at.
template <class T>
struct OptJson {
  static constexpr std::string_view kind = "json_opt";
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

// ApiQuery: the query as record T; refusals are the JSON bad_request.
template <class T>
struct Query {
  static constexpr std::string_view kind = "query";
  using type = T;
  static asio::awaitable<Taken<type>> take(CallContext& c) {
    try {
      co_return read_query<T>(c.request.query());
    } catch (const std::exception& e) {
      co_return error_response(
          ApiError::bad_request("invalid query string: " + query_failure_text(e)));
    }
  }
};

// The framework's query reading: refusals in plain text.
template <class T>
struct FQuery {
  static constexpr std::string_view kind = "fquery";
  using type = T;
  static asio::awaitable<Taken<type>> take(CallContext& c) {
    try {
      co_return read_query<T>(c.request.query());
    } catch (const std::exception& e) {
      co_return plain_text(400, query_failure_text(e));
    }
  }
};

}  // namespace j8::daemon::http
