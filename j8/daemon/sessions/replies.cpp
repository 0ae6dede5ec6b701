#include "j8/daemon/sessions/replies.hpp"

#include <fmt/format.h>

#include "base/http/error_response.hpp"

namespace j8::daemon::sessions {

j8::http::Response json_result_response(const SessionRouteError& e) {
  if (const auto* api = std::get_if<ApiError>(&e)) return j8::http::error_response(*api);
  const auto& c = std::get<Conflict>(e);
  boost::json::object body;
  body["error"] = "conflict";
  body["message"] = c.message;
  for (const auto& [k, v] : c.extra) body[k] = v;
  auto r = j8::http::Response::json(409, body);
  r.extensions.insert(j8::http::AuditNote{"conflict: " + c.message});
  return r;
}

SessionRouteError route_error_from_session_failure(const acp::SessionError& e) {
  using K = acp::SessionErrorKind;
  std::string m = e.what();
  switch (e.kind()) {
    case K::bad_request: return ApiError::bad_request(m);
    case K::not_found: return ApiError::not_found(m);
    case K::conflict:
      if (e.not_live()) return Conflict{m, boost::json::object{{"notLive", true}}};
      return ApiError::conflict(m);
    case K::busy: return ApiError::busy(m);
    case K::unsupported: return ApiError::unsupported(m);
    case K::internal: break;
  }
  return ApiError::internal(m);
}

j8::http::Response failure_response(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const acp::SessionError& s) {
    return json_result_response(route_error_from_session_failure(s));
  } catch (const ConflictFailure& c) {
    return json_result_response(c.conflict);
  } catch (const ApiError& a) {
    return j8::http::error_response(a);
  } catch (const std::exception& x) {
    return j8::http::error_response(ApiError::internal(x.what()));
  }
}

std::string summary_text(const records::SessionSummary& s) {
  return fmt::format("provider={} folder={} mode={} account={}", s.provider_id, s.cwd,
                     records::session_mode_name(s.mode), s.profile.value_or("-"));
}

}  // namespace j8::daemon::sessions
