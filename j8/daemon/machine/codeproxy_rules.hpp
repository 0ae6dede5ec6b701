// The code proxy's rules, pure functions of their inputs: code.json read
// and checked for one request, the path allowed under /v1/code/, the
// WebSocket upgrade question and the headers passed each way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/message.hpp"
#include "base/json/record.hpp"

namespace j8::daemon::machine {

inline constexpr std::string_view kCodeFileName = "code.json";
inline constexpr std::uint16_t kDialPort = 7314;

struct CodeConfig {
  bool enabled = false;
  std::uint16_t port = 0;
  std::string token;
};

struct CodeTarget {
  std::uint16_t port = 0;
  std::string authorization;  // "Bearer <token>": never logged
};

// The target, or the reason code.json cannot be used (logged, never sent).
std::variant<CodeTarget, std::string> read_code_config(const std::filesystem::path& path, std::uint16_t daemon_port);
// Throws ApiError unavailable with the fixed text; logs the reason.
CodeTarget load_code_config(const std::filesystem::path& path, std::uint16_t daemon_port);

// `rest` (from the "/" after "/v1/code"), or throws ApiError bad_request.
std::string check_code_path(std::string_view path);
// Throws ApiError bad_request for an upgrade that is not a WebSocket one.
bool websocket_upgrade_requested(const j8::http::Headers& headers);
std::set<std::string> connection_tokens(const j8::http::Headers& headers);
std::optional<std::uint64_t> content_length(const j8::http::Headers& headers);

j8::http::Headers forward_request_headers(const j8::http::Headers& in, bool is_websocket, std::uint16_t port,
                                          const std::string& authorization);
j8::http::Headers forward_answer_headers(const j8::http::Headers& in, bool is_websocket, std::uint16_t port);

}  // namespace j8::daemon::machine

template <>
struct j8::json::Record<j8::daemon::machine::CodeConfig> {
  using T = j8::daemon::machine::CodeConfig;
  static constexpr std::string_view name = "Config";
  static constexpr auto members = std::make_tuple(field("enabled", &T::enabled, defaulted), field("port", &T::port),
                                                  field("token", &T::token));
  static constexpr bool deny_unknown = true;
};
