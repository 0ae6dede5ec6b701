// The records the HTTP front hands to the store and gets back: one request,
// one answer (a status and a JSON object), the error answer every refusal
// uses, and the caller that authentication gives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/fs/fd.hpp"
#include "remote/net/j8home/devices.hpp"

namespace j8::home {

struct HomeRequest {
  std::string method;
  std::string target = "/";
  std::string body;
  // Present only when there and visible ASCII.
  std::optional<std::string> authorization;
  std::optional<std::string> device;
  std::optional<std::string> timestamp;
  std::optional<std::string> signature;
  // Client address text: dotted IPv4, or RFC 5952 IPv6.
  std::string peer = "127.0.0.1";
  // Where the request really came from when `peer` stands for the caller's
  // key (a join over the home network): shown to the person, never counted.
  std::optional<std::string> origin;
};

struct HomeResponse {
  std::uint16_t status = 200;
  boost::json::object body;
  // The body already written as compact JSON (a cached answer); `body` is
  // then empty.
  std::shared_ptr<const std::string> written;
  // The same bytes in a sealed in-memory file, when kept as one: a sender
  // that can send a file hands its pages on instead of copying them.
  std::shared_ptr<const j8::fs::Fd> written_file;
};

// {"error": code, "message": code}.
HomeResponse home_error(std::uint16_t status, std::string_view code);
HomeResponse home_ok(boost::json::object body, std::uint16_t status = 200);

struct CallerContext {
  DeviceRow device;
  std::string session;
};

// Unix milliseconds; 0 before 1970.
std::int64_t unix_millis_now();

// A header value that counts as present: visible ASCII (space to tilde, and
// tab) only.
std::optional<std::string> visible_header(std::optional<std::string_view> value);

}  // namespace j8::home
