#include "base/device_records/device.hpp"

namespace j8::device_records {

Device read_device(const boost::json::value& v) { return json::from_value<Device>(v); }

std::vector<Device> read_devices(const boost::json::value& v) { return json::from_value<std::vector<Device>>(v); }

boost::json::value revocation_value(const Revocation& r) { return json::to_value(r); }

std::string revocation_json(const Revocation& r) { return json::to_json(r); }

}  // namespace j8::device_records
