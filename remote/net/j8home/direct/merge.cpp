/*
 * Builds the JSON form of a device record from the shared device head, adding signer, time and
 * signature when the record has a revocation.
 */
#include "remote/net/j8home/direct/merge.hpp"

#include <boost/json.hpp>

#include "remote/net/j8home/device_object.hpp"

namespace j8::home::direct {

namespace json = boost::json;

json::object cloud_device_json(const device_records::Device& d) {
  DeviceObject o = device_object_head(d);
  if (d.revocation) o.revocation = DeviceObjectRevocation{d.revocation->by, d.revocation->ts, d.revocation->sig, std::nullopt};
  return std::move(j8::json::to_value(o).as_object());
}

}  // namespace j8::home::direct
