// The copy engine's own failures and the rules that decide, after a failed
// attempt, whether to try again, start over or give up.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "base/error/error.hpp"
#include "j8/client/daemon_client.hpp"

namespace j8::copy {

// A BLAKE3 (or bundle digest) mismatch found on this side.
class Integrity : public j8::Error {
 public:
  explicit Integrity(const std::string& detail) : j8::Error("integrity check failed: " + detail) {}
};

// The source answered a ranged read with the whole file: it changed.
class SourceChanged : public j8::Error {
 public:
  SourceChanged() : j8::Error("the file changed on the other machine while it was being transferred") {}
};

// The ApiFailure anywhere in the chain of `e`, or null.
const client::ApiFailure* find_api_failure(const std::exception& e);
bool has_integrity_or_changed(const std::exception& e);

// Classifiers of a failure, whatever its origin.
bool is_integrity_failure(const std::exception& e);
bool is_missing_endpoint(const std::exception& e);
bool is_missing_upload_session(const std::exception& e);
bool is_api_code(const std::exception& e, std::string_view code);

// Never for a daemon's refusal; else the text with its causes must not hold
// "integrity check failed" and must hold "interrupted", "request to",
// "error sending" or "connection".
bool is_retryable_transfer_error(const std::exception& e);

// A destination that has no room for the file: trying again cannot help
// until the person frees space, so no rule retries it.
bool is_disk_full(const std::exception& e);

// The rule of chunk phases and bundle steps: Integrity and SourceChanged
// never; an ApiFailure only for "busy" or a status of 500 or more; anything
// else always.
bool worth_another_attempt(const std::exception& e);
// n × 300 ms before attempt n (counted from 0).
inline std::chrono::milliseconds step_backoff(unsigned attempt) { return std::chrono::milliseconds(300 * attempt); }
inline constexpr unsigned kStepAttempts = 4;

}  // namespace j8::copy
