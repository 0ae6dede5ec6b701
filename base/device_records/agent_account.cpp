/*
 * Reads account records from parsed JSON and writes the whole set back as indented text. Each
 * function only names the type; the members and their defaults come from the Record
 * specialisations in the header.
 */
#include "base/device_records/agent_account.hpp"

namespace j8::device_records {

UsageObs UsageObs::from_value(const boost::json::value& v) { return json::from_value<UsageObs>(v); }

Account Account::from_value(const boost::json::value& v) { return json::from_value<Account>(v); }

Data Data::from_value(const boost::json::value& v) { return json::from_value<Data>(v); }

Label read_label(const boost::json::value& v) { return json::from_value<Label>(v); }

CloudProfile read_cloud_profile(const boost::json::value& v) { return json::from_value<CloudProfile>(v); }

std::string data_json(const Data& d) { return json::to_json_pretty(d); }

}  // namespace j8::device_records
