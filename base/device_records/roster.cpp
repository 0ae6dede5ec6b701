#include "base/device_records/roster.hpp"

namespace j8::device_records {

DeviceList read_device_list(const boost::json::value& v) { return json::from_value<DeviceList>(v); }

RosterStatement read_roster_statement(const boost::json::value& v) { return json::from_value<RosterStatement>(v); }

RosterStatement read_roster_statement(std::string_view text) { return json::from_json<RosterStatement>(text); }

CloudKeys read_cloud_keys(const boost::json::value& v) { return json::from_value<CloudKeys>(v); }

boost::json::value roster_statement_value(const RosterStatement& s) { return json::to_value(s); }

std::string roster_statement_json(const RosterStatement& s) { return json::to_json(s); }

}  // namespace j8::device_records
