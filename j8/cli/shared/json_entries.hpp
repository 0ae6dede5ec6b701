// Lenient readers of records inside JSON answers written by another program
// or daemon: each takes one JSON value and yields the record or nothing; a
// bad element never fails the whole answer. They copy what they keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/device_records/machine.hpp"
#include "base/records/checks.hpp"

namespace j8::cli {

// One result of the doctor's checks; nothing without a text `id`, `label`
// and `status` (a status spelled otherwise than "ok", "warn" or "fail" is
// unknown).
std::optional<records::DoctorCheck> doctor_check_from_json(const boost::json::value& v);

// The checks of a doctor report: its member "checks", element by element;
// nothing when the member is missing or not an array.
std::vector<records::DoctorCheck> doctor_checks_from_json(const boost::json::value& report);

// One paired client of the streaming host; nothing without a text `uuid`.
// `enabled` is true unless it is the JSON false.
std::optional<records::StreamClient> stream_client_from_json(const boost::json::value& v);

}  // namespace j8::cli
