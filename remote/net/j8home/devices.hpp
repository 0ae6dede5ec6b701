// Device rows of `devices` and the checks an enrolment passes before any row
// is written; the account id, the roster epoch and candidate syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/device.hpp"

namespace j8::sql {
class Db;
class Query;
}  // namespace j8::sql

namespace j8::home {

using device_records::Candidate;

inline constexpr std::string_view kDeviceColumns =
    "id,name,os,x_pub,x_seq,x_sig,status,created,approver,cert,cands,cands_ts,cands_sig,last_seen,"
    "revoked_by,revoke_ts,revoke_sig,confirm,enroll,revoke_reason";

struct DeviceRow {
  std::string id, name, os, x_pub;
  std::int64_t x_seq = 0;
  std::string x_sig, status;
  std::int64_t created = 0;
  std::optional<std::string> approver, cert, cands;
  std::optional<std::int64_t> cands_ts;
  std::optional<std::string> cands_sig;
  std::optional<std::int64_t> last_seen;
  std::optional<std::string> revoked_by;
  std::optional<std::int64_t> revoke_ts;
  std::optional<std::string> revoke_sig, confirm, enroll, revoke_reason;
};

struct EnrolmentRequest {
  std::string name, os, ed_pub, x_pub;
  std::int64_t x_seq = 0;
  std::string x_sig;
};

// Columns in kDeviceColumns order; a wrong type throws sql::SqlError.
DeviceRow device_row(const sql::Query& q);
std::optional<DeviceRow> get_device(sql::Db& db, std::string_view id);

// The enrolment, or an error code (`missing_device`, `bad_name`, `bad_key`,
// `bad_x_seq`, `bad_key_binding_signature`).
std::variant<EnrolmentRequest, std::string> check_enrolment(const boost::json::value& v);
boost::json::value enrolment_json(const EnrolmentRequest& e);

bool is_device_key(std::string_view text);
bool is_weak_x25519_key(std::string_view text);
std::optional<std::string> account_id_for_key(std::string_view key);

std::uint64_t read_roster_epoch(sql::Db& db);
std::uint64_t bump_roster_epoch(sql::Db& db);
// The stored epoch text as a number; 0 for anything but an unsigned decimal
// with an optional "+".
std::uint64_t parse_roster_epoch(std::string_view text);

std::optional<std::vector<Candidate>> check_candidates(const boost::json::array& cands);
boost::json::value candidate_to_json(const Candidate& c);

// A JSON number written as an integer within the signed 64-bit range, or a
// finite integral float below 9e15 in magnitude.
std::optional<std::int64_t> json_integer(const boost::json::value* v);

}  // namespace j8::home
