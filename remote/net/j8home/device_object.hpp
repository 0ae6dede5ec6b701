// The device object the home writes, member by member in the order of its
// device list. A device of the account service's list kept by the direct
// home as an extra is the same object with only the twelve members that do
// not depend on the home: the ones marked "list only" are then left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"

namespace j8::home {

struct DeviceObjectRevocation {
  std::optional<std::string> by;
  std::optional<std::int64_t> ts;
  std::optional<std::string> sig;
  std::optional<std::string> reason;  // left out when none
};

struct DeviceObject {
  std::string id;
  std::string ed_pub;  // the id again
  std::string name, os, x_pub;
  std::int64_t x_seq = 0;
  std::string x_sig, status;
  std::optional<std::string> approver, cert;
  std::int64_t created = 0;
  // List only: left out when the outer value is none, null when the inner is.
  std::optional<std::optional<std::int64_t>> last_seen;
  std::optional<bool> online;
  std::optional<boost::json::value> candidates;
  std::optional<std::optional<std::int64_t>> candidates_ts;
  std::optional<std::optional<std::string>> candidates_sig;
  std::optional<DeviceObjectRevocation> revocation;  // null when none
  // List only, as the JSON value it is (null included).
  std::optional<boost::json::value> enroll;
  std::optional<std::int64_t> expires_at;     // list only: a pending device
  std::optional<boost::json::value> confirm;  // list only: the viewer's own device
};

// The first eleven members, from a source that names them alike (a row of
// the home's store, a device of the service's list).
template <class Source>
DeviceObject device_object_head(const Source& s) {
  DeviceObject d;
  d.id = s.id;
  d.ed_pub = s.id;
  d.name = s.name;
  d.os = s.os;
  d.x_pub = s.x_pub;
  d.x_seq = s.x_seq;
  d.x_sig = s.x_sig;
  d.status = s.status;
  d.approver = s.approver;
  d.cert = s.cert;
  d.created = s.created;
  return d;
}

}  // namespace j8::home

template <>
struct j8::json::Record<j8::home::DeviceObjectRevocation> {
  using T = j8::home::DeviceObjectRevocation;
  static constexpr std::string_view name = "DeviceObjectRevocation";
  static constexpr auto members = std::make_tuple(field("by", &T::by), field("ts", &T::ts), field("sig", &T::sig),
                                                  field("reason", &T::reason, skip_none));
};

template <>
struct j8::json::Record<j8::home::DeviceObject> {
  using T = j8::home::DeviceObject;
  static constexpr std::string_view name = "DeviceObject";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("ed_pub", &T::ed_pub), field("name", &T::name), field("os", &T::os),
      field("x_pub", &T::x_pub), field("x_seq", &T::x_seq), field("x_sig", &T::x_sig), field("status", &T::status),
      field("approver", &T::approver), field("cert", &T::cert), field("created", &T::created),
      field("last_seen", &T::last_seen, skip_none), field("online", &T::online, skip_none),
      field("candidates", &T::candidates, skip_none), field("candidates_ts", &T::candidates_ts, skip_none),
      field("candidates_sig", &T::candidates_sig, skip_none), field("revocation", &T::revocation),
      field("enroll", &T::enroll, skip_none), field("expires_at", &T::expires_at, skip_none),
      field("confirm", &T::confirm, skip_none));
};
