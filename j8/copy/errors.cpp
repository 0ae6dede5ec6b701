/*
 * Sorts a failed transfer's exception by what may be done about it, looking through the chain of
 * nested causes and not just at the outermost error. any_in_chain does the walking,
 * find_api_failure picks out the daemon's answer, and the classifiers combine type, code, status
 * and message text. copy_one_file applies them in an order of its own, while worth_another_attempt
 * serves the shorter retries of bundles and archives.
 */
#include "j8/copy/errors.hpp"

namespace j8::copy {

namespace {

// Goes from the outermost error inwards. A nested cause that is not a std::exception ends the walk
// with false.
template <class F>
bool any_in_chain(const std::exception& e, F&& f) {
  if (f(e)) return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return any_in_chain(inner, f);
  } catch (...) {
  }
  return false;
}

}  // namespace

const client::ApiFailure* find_api_failure(const std::exception& e) {
  const client::ApiFailure* found = nullptr;
  // Nested causes are copies held by the exception_ptr, which lives as long
  // as `e`, so the pointer stays valid while `e` does.
  any_in_chain(e, [&](const std::exception& x) {
    found = dynamic_cast<const client::ApiFailure*>(&x);
    return found != nullptr;
  });
  return found;
}

bool has_integrity_or_changed(const std::exception& e) {
  return any_in_chain(e, [](const std::exception& x) {
    return dynamic_cast<const Integrity*>(&x) != nullptr || dynamic_cast<const SourceChanged*>(&x) != nullptr;
  });
}

bool is_integrity_failure(const std::exception& e) {
  if (any_in_chain(e, [](const std::exception& x) { return dynamic_cast<const Integrity*>(&x) != nullptr; }))
    return true;
  // The daemon at the other end may have found the mismatch itself; a true `integrity_failed` in
  // the failure's extra object says so.
  if (auto* a = find_api_failure(e); a && a->extra() && a->extra()->is_object()) {
    auto* v = a->extra()->get_object().if_contains("integrity_failed");
    if (v && v->is_bool()) return v->get_bool();
  }
  return false;
}

bool is_api_code(const std::exception& e, std::string_view code) {
  auto* a = find_api_failure(e);
  return a && a->code() == code;
}

// Other "not_found" answers exist, such as a lost upload session, so the message text has to tell
// them apart.
bool is_missing_endpoint(const std::exception& e) {
  auto* a = find_api_failure(e);
  return a && a->code() == "not_found" && a->message().find("no such endpoint") != std::string::npos;
}

bool is_missing_upload_session(const std::exception& e) {
  auto* a = find_api_failure(e);
  return a && a->code() == "not_found" && a->message().find("upload session") != std::string::npos;
}

bool is_retryable_transfer_error(const std::exception& e) {
  if (find_api_failure(e)) return false;
  std::string text = error_chain(e);
  if (text.find("integrity check failed") != std::string::npos) return false;
  for (std::string_view word : {"interrupted", "request to", "error sending", "connection"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

bool is_disk_full(const std::exception& e) {
  if (auto* a = find_api_failure(e); a && (a->status() == 507 || a->code() == "insufficient_storage")) return true;
  std::string text = error_chain(e);
  for (std::string_view words :
       {"No space left on device", "Disk quota exceeded", "File too large", "not enough free space"})
    if (text.find(words) != std::string::npos) return true;
  return false;
}

bool worth_another_attempt(const std::exception& e) {
  // A full disk is ruled out before the status rule, which would accept a 507.
  if (has_integrity_or_changed(e) || is_disk_full(e)) return false;
  if (auto* a = find_api_failure(e)) return a->code() == "busy" || a->status() >= 500;
  return true;
}

}  // namespace j8::copy
