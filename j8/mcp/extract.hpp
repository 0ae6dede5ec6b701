// Reading a tool call's arguments into the tool's parameter record, and the
// JSON-RPC error a failed read or an unknown tool answers.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "base/json/record.hpp"

namespace j8::mcp {

// A JSON-RPC error answer; a parameter failure of a tool becomes a tool
// result instead (see call_tool).
class RpcFailure : public j8::Error {
 public:
  RpcFailure(std::int64_t code, std::string message, boost::json::value data = nullptr)
      : j8::Error(message), code(code), message(std::move(message)), data(std::move(data)) {}
  std::int64_t code;
  std::string message;
  boost::json::value data;
};

// Reads a tool's record from its arguments (none or null: {}); a failure is
// RpcFailure -32602 "failed to deserialize parameters: ...".
template <class P>
P extract_params(const boost::json::value& arguments) {
  try {
    if (arguments.is_null()) return json::from_value<P>(boost::json::object{});
    return json::from_value<P>(arguments);
  } catch (const json::ReadError& e) {
    throw RpcFailure(-32602, "failed to deserialize parameters: " + e.message());
  }
}

}  // namespace j8::mcp
