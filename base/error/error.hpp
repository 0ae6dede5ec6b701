// Failures of our own code: j8::Error with a chain of causes, and ApiError,
// the daemon's closed set of answer kinds.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace j8 {

// A failure with a message. Causes are attached with std::throw_with_nested,
// so the chain survives rethrows through any number of layers.
class Error : public std::runtime_error {
 public:
  explicit Error(std::string message) : std::runtime_error(std::move(message)) {}
};

// Throws Error(context) with the exception currently being handled as its
// cause. Call only inside a catch block.
[[noreturn]] void throw_with_context(std::string context);

// Runs f(); any exception it throws becomes the cause of Error(context).
template <class F>
decltype(auto) with_context(std::string context, F&& f) {
  try {
    return f();
  } catch (...) {
    throw_with_context(std::move(context));
  }
}

// The messages of e and its causes, outermost first.
std::vector<std::string> error_messages(const std::exception& e);
std::vector<std::string> error_messages(std::exception_ptr e);

// "outer: cause: cause".
std::string error_chain(const std::exception& e);
std::string error_chain(std::exception_ptr e);

// The process failure report: "Error: <outer>", then "Caused by:" with the
// causes (one indented by four blanks, several numbered in five columns).
// Ends with a line break.
std::string failure_report(const std::vector<std::string>& messages);

enum class ApiErrorKind : std::uint8_t {
  BadRequest,
  Forbidden,
  ApprovalDenied,
  ApprovalTimeout,
  Locked,
  RelayOnly,
  ConnectBulk,
  Conflict,
  Busy,
  NotFound,
  Unsupported,
  RangeNotSatisfiable,
  Internal,
  Unavailable,
  PermissionRequired,
  PresenceRequired,
  BadRequestWithDetails,
};

// The daemon's error. The HTTP layer turns it into the JSON error answer
// (status(), body(), content_range()) and records audit_text().
class ApiError : public std::exception {
 public:
  ApiError(ApiErrorKind kind, std::string message);

  static ApiError bad_request(std::string m) { return {ApiErrorKind::BadRequest, std::move(m)}; }
  static ApiError forbidden(std::string m) { return {ApiErrorKind::Forbidden, std::move(m)}; }
  static ApiError approval_denied(std::string m) { return {ApiErrorKind::ApprovalDenied, std::move(m)}; }
  static ApiError approval_timeout(std::string m) { return {ApiErrorKind::ApprovalTimeout, std::move(m)}; }
  static ApiError locked(std::string m) { return {ApiErrorKind::Locked, std::move(m)}; }
  static ApiError relay_only(std::string m) { return {ApiErrorKind::RelayOnly, std::move(m)}; }
  static ApiError connect_bulk(std::string m) { return {ApiErrorKind::ConnectBulk, std::move(m)}; }
  static ApiError conflict(std::string m) { return {ApiErrorKind::Conflict, std::move(m)}; }
  static ApiError busy(std::string m) { return {ApiErrorKind::Busy, std::move(m)}; }
  static ApiError not_found(std::string m) { return {ApiErrorKind::NotFound, std::move(m)}; }
  static ApiError unsupported(std::string m) { return {ApiErrorKind::Unsupported, std::move(m)}; }
  static ApiError internal(std::string m) { return {ApiErrorKind::Internal, std::move(m)}; }
  static ApiError unavailable(std::string m) { return {ApiErrorKind::Unavailable, std::move(m)}; }
  static ApiError presence_required(std::string m) { return {ApiErrorKind::PresenceRequired, std::move(m)}; }
  static ApiError range_not_satisfiable(std::uint64_t size);
  static ApiError permission_required(std::string message, std::string pane);
  static ApiError bad_request_with_details(std::string message, boost::json::value details);

  ApiErrorKind kind() const noexcept { return kind_; }
  // The machine-readable code of the `error` member.
  std::string_view code() const noexcept;
  unsigned status() const noexcept;
  // The display text: the message, or "range not satisfiable (size N)".
  const std::string& display() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // "<code>: <display>", the result the request gate writes to the audit log.
  std::string audit_text() const;
  // The same answer whose audit record shows `message` in place of the
  // display text: for a display text that holds a secret meant only for
  // the person asking.
  ApiError with_audit_message(std::string message) &&;
  // The error body: error, message, the details object's members, pane.
  boost::json::object body() const;
  // "bytes */<size>" for RangeNotSatisfiable only.
  std::optional<std::string> content_range() const;

  std::uint64_t size() const noexcept { return size_; }
  const std::string& pane() const noexcept { return pane_; }
  const boost::json::value& details() const noexcept { return details_; }

 private:
  ApiErrorKind kind_;
  std::string message_;
  std::optional<std::string> audit_message_;
  std::uint64_t size_ = 0;
  std::string pane_;
  boost::json::value details_;
};

// Maps an operating-system failure onto a kind; the message is
// "<context>: <system text> (os error N)".
ApiError io_error_to_api_error(std::string_view context, const std::error_code& ec);
// The same for a caught std::system_error (std::filesystem errors included).
ApiError io_error_to_api_error(std::string_view context, const std::system_error& e);

// The system's text of an errno value as shown to people: "<text> (os error N)".
std::string os_error_text(const std::error_code& ec);

}  // namespace j8
