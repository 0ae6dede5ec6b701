/*
 * Turns parsed JSON values into policies and policy changes by way of their member tables.
 */
#include "base/device_records/policy.hpp"

namespace j8::device_records {

Policy Policy::from_value(const boost::json::value& v) { return json::from_value<Policy>(v); }

PolicyUpdate PolicyUpdate::from_value(const boost::json::value& v) { return json::from_value<PolicyUpdate>(v); }

}  // namespace j8::device_records
