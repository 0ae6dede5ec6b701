// Requests of the owner's computer to the account service for the import
// flows: one short-lived HTTP client per call (30 s for the whole exchange,
// no redirects), the service's refusals turned into the daemon's errors, and
// the check of the service's "V8 Edizu" approver keys. Nothing here keeps
// state; every function blocks and runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/device_records/roster.hpp"
#include "base/error/error.hpp"

namespace j8::daemon::account {

inline constexpr std::string_view kCloudApproverName = "V8 Edizu";
inline constexpr std::string_view kCloudApproverOs = "cloud";

// POSTs `body` as JSON to the server URL (trailing "/" dropped) + `path`;
// the answer (null for an empty or non-JSON body) or the refusal as ApiError.
boost::json::value account_service_post(std::string_view server, std::string_view path,
                                        const boost::json::value& body);

// The readers of the service's answers (status and body as received):
// the answer, null for an empty or non-JSON body, or the refusal as ApiError;
// the checked approver keys, or nothing when the service has none.
boost::json::value read_service_answer(unsigned status, const std::string& body);
std::optional<device_records::CloudKeys> read_cloud_approver_answer(unsigned status, const std::string& body);

// connect.json's "account_rp_id" as stored when it is not blank, else the
// lower-cased host of the server URL. Never fails.
std::string resolve_account_rp_id(const std::filesystem::path& data_dir, std::string_view server);

// Nothing when the keys hold; otherwise the sentence that says why not.
std::optional<std::string> verify_x25519_binding(const device_records::CloudKeys& keys);

// The service's approver keys, checked; nothing when the service has no
// approver set up. Throws ApiError. The secret goes out in the header
// x-j8-bootstrap and is never part of an error text.
std::optional<device_records::CloudKeys> fetch_cloud_approver_keys(std::string_view server,
                                                                   const std::string& bootstrap);

// The owner bootstrap secret trimmed, 1 to 1024 bytes; bad_request otherwise.
std::string checked_bootstrap(std::string_view bootstrap);

}  // namespace j8::daemon::account
