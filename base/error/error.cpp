#include "base/error/error.hpp"
#include "base/error/errno.hpp"

#include <cerrno>

#include <boost/system/system_error.hpp>
#include <fmt/core.h>

namespace j8 {

void throw_with_context(std::string context) {
  std::throw_with_nested(Error(std::move(context)));
}

namespace {

// A Boost system error's own text ends in "[system:98 at <header>:<line> in
// function ...]": the error's category, number and where in Boost it was
// raised. People get the system's words alone.
std::string message_of(const std::exception& e) {
  std::string text = e.what();
  if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) {
    const std::string full = sys->code().what();
    if (text.ends_with(full)) text.replace(text.size() - full.size(), full.size(), sys->code().message());
  }
  return text;
}

void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(message_of(e));
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

}  // namespace

std::vector<std::string> error_messages(const std::exception& e) {
  std::vector<std::string> out;
  collect(e, out);
  return out;
}

std::vector<std::string> error_messages(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_messages(ex);
  } catch (...) {
    return {"unknown error"};
  }
}

static std::string join_chain(const std::vector<std::string>& m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) out += ": ";
    out += m[i];
  }
  return out;
}

std::string error_chain(const std::exception& e) { return join_chain(error_messages(e)); }
std::string error_chain(std::exception_ptr e) { return join_chain(error_messages(e)); }

std::string failure_report(const std::vector<std::string>& messages) {
  std::string out = "Error: ";
  out += messages.empty() ? std::string("unknown error") : messages.front();
  out += '\n';
  if (messages.size() <= 1) return out;
  out += "\nCaused by:\n";
  const size_t causes = messages.size() - 1;
  for (size_t i = 0; i < causes; ++i) {
    const std::string& msg = messages[i + 1];
    std::string prefix, cont;
    if (causes == 1) {
      prefix = "    ";
      cont = "    ";
    } else {
      prefix = fmt::format("{:>5}: ", i);
      cont = std::string(7, ' ');
    }
    out += prefix;
    for (char c : msg) {
      out += c;
      if (c == '\n') out += cont;
    }
    out += '\n';
  }
  return out;
}

ApiError::ApiError(ApiErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

ApiError ApiError::range_not_satisfiable(std::uint64_t size) {
  ApiError e(ApiErrorKind::RangeNotSatisfiable, fmt::format("range not satisfiable (size {})", size));
  e.size_ = size;
  return e;
}

ApiError ApiError::permission_required(std::string message, std::string pane) {
  ApiError e(ApiErrorKind::PermissionRequired, std::move(message));
  e.pane_ = std::move(pane);
  return e;
}

ApiError ApiError::bad_request_with_details(std::string message, boost::json::value details) {
  ApiError e(ApiErrorKind::BadRequestWithDetails, std::move(message));
  e.details_ = std::move(details);
  return e;
}

std::string_view ApiError::code() const noexcept {
  switch (kind_) {
    case ApiErrorKind::BadRequest:
    case ApiErrorKind::RangeNotSatisfiable:
    case ApiErrorKind::BadRequestWithDetails: return "bad_request";
    case ApiErrorKind::Forbidden: return "forbidden";
    case ApiErrorKind::ApprovalDenied: return "approval_denied";
    case ApiErrorKind::ApprovalTimeout: return "approval_timeout";
    case ApiErrorKind::Locked: return "locked";
    case ApiErrorKind::RelayOnly: return "relay_only";
    case ApiErrorKind::ConnectBulk: return "connect_bulk";
    case ApiErrorKind::Conflict: return "conflict";
    case ApiErrorKind::Busy: return "busy";
    case ApiErrorKind::NotFound: return "not_found";
    case ApiErrorKind::Unsupported: return "unsupported";
    case ApiErrorKind::Internal: return "internal";
    case ApiErrorKind::Unavailable: return "unavailable";
    case ApiErrorKind::PermissionRequired: return "permission_required";
    case ApiErrorKind::PresenceRequired: return "presence_required";
  }
  return "internal";
}

unsigned ApiError::status() const noexcept {
  switch (kind_) {
    case ApiErrorKind::BadRequest:
    case ApiErrorKind::BadRequestWithDetails: return 400;
    case ApiErrorKind::Forbidden:
    case ApiErrorKind::ApprovalDenied:
    case ApiErrorKind::ApprovalTimeout:
    case ApiErrorKind::PermissionRequired:
    case ApiErrorKind::PresenceRequired: return 403;
    case ApiErrorKind::Locked: return 423;
    case ApiErrorKind::RelayOnly:
    case ApiErrorKind::ConnectBulk:
    case ApiErrorKind::Conflict: return 409;
    case ApiErrorKind::Busy: return 429;
    case ApiErrorKind::NotFound: return 404;
    case ApiErrorKind::Unsupported: return 501;
    case ApiErrorKind::RangeNotSatisfiable: return 416;
    case ApiErrorKind::Internal: return 500;
    case ApiErrorKind::Unavailable: return 503;
  }
  return 500;
}

std::string ApiError::audit_text() const {
  std::string out(code());
  out += ": ";
  out += audit_message_.value_or(message_);
  return out;
}

ApiError ApiError::with_audit_message(std::string message) && {
  audit_message_ = std::move(message);
  return std::move(*this);
}

boost::json::object ApiError::body() const {
  boost::json::object o;
  o["error"] = code();
  o["message"] = message_;
  if (kind_ == ApiErrorKind::BadRequestWithDetails && details_.is_object()) {
    // Assignment replaces an existing member in place, keeping its position.
    for (const auto& m : details_.get_object()) o[m.key()] = m.value();
  }
  if (kind_ == ApiErrorKind::PermissionRequired) o["pane"] = pane_;
  return o;
}

std::optional<std::string> ApiError::content_range() const {
  if (kind_ != ApiErrorKind::RangeNotSatisfiable) return std::nullopt;
  return fmt::format("bytes */{}", size_);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

void throw_last_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

ApiError io_error_to_api_error(std::string_view context, const std::error_code& ec) {
  std::string msg = fmt::format("{}: {}", context, os_error_text(ec));
  const std::error_condition cond = ec.default_error_condition();
  if (cond == std::errc::no_such_file_or_directory) return ApiError::not_found(std::move(msg));
  if (cond == std::errc::permission_denied || cond == std::errc::operation_not_permitted)
    return ApiError::forbidden(std::move(msg));
  // A name too long or a loop of links is in the path the caller gave, as
  // a file where a folder should be is.
  if (cond == std::errc::file_exists || cond == std::errc::not_a_directory ||
      cond == std::errc::is_a_directory || cond == std::errc::invalid_argument ||
      cond == std::errc::illegal_byte_sequence || cond == std::errc::filename_too_long ||
      cond == std::errc::too_many_symbolic_link_levels)
    return ApiError::bad_request(std::move(msg));
  return ApiError::internal(std::move(msg));
}

ApiError io_error_to_api_error(std::string_view context, const std::system_error& e) {
  return io_error_to_api_error(context, e.code());
}

}  // namespace j8
