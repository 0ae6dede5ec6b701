/*
 * Reads device lists, roster statements and cloud keys through their JSON member tables, and gives
 * back a list's hash inputs and a statement's JSON value.
 */
#include "base/device_records/roster.hpp"

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"

namespace j8::device_records {

DeviceList read_device_list(const boost::json::value& v) { return json::from_value<DeviceList>(v); }

RosterStatement read_roster_statement(const boost::json::value& v) { return json::from_value<RosterStatement>(v); }

RosterStatement read_roster_statement(std::string_view text) { return json::from_json<RosterStatement>(text); }

CloudKeys read_cloud_keys(const boost::json::value& v) { return json::from_value<CloudKeys>(v); }

// Copies the texts, so the result outlives the list. Nothing is sorted or merged: a repeated id
// stays twice, and an empty list gives an empty vector.
std::vector<std::pair<std::string, std::string>> roster_hash_inputs(const DeviceList& list) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(list.devices.size());
  for (const auto& d : list.devices) out.emplace_back(d.id, d.status);
  return out;
}

boost::json::value roster_statement_value(const RosterStatement& s) { return json::to_value(s); }

}  // namespace j8::device_records
