#include "remote/net/j8home/direct/merge.hpp"

#include <boost/json.hpp>

namespace j8::home::direct {

namespace json = boost::json;

json::object cloud_device_json(const device_records::Device& d) {
  json::object o;
  o["id"] = d.id;
  o["ed_pub"] = d.id;
  o["name"] = d.name;
  o["os"] = d.os;
  o["x_pub"] = d.x_pub;
  o["x_seq"] = d.x_seq;
  o["x_sig"] = d.x_sig;
  o["status"] = d.status;
  o["approver"] = d.approver ? json::value(*d.approver) : json::value(nullptr);
  o["cert"] = d.cert ? json::value(*d.cert) : json::value(nullptr);
  o["created"] = d.created;
  o["revocation"] = d.revocation ? device_records::revocation_value(*d.revocation) : json::value(nullptr);
  return o;
}

}  // namespace j8::home::direct
