// An account's roster as sent to a device (DeviceList), the signed statement
// that vouches for it, the root's delegations and the account service's
// approver keys. Value forms as in device.hpp; the account client checks
// hashes, epochs and signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/device.hpp"
#include "base/json/record.hpp"

namespace j8::device_records {

struct Delegation {
  std::string account;
  std::string delegate;
  std::string sig;
  bool operator==(const Delegation&) const = default;
};

struct DeviceList {
  std::optional<std::string> account;
  std::string self;
  std::optional<std::string> root;  // the account client refuses a list without it
  std::vector<Device> devices;
  std::vector<Delegation> delegations;
  bool operator==(const DeviceList&) const = default;
};

struct RosterStatement {
  std::string account;
  std::uint64_t epoch = 0;
  std::string list_hash;  // 64 lowercase hex digits
  std::int64_t ts = 0;
  std::string sig;
  std::optional<std::string> by;  // a delegate's key; none when the root signed
  bool operator==(const RosterStatement&) const = default;
};

struct CloudKeys {
  std::string ed_pub;
  std::string x_pub;
  std::uint32_t x_seq = 0;
  std::string x_sig;
  std::string name;
  std::string os;
  bool operator==(const CloudKeys&) const = default;
};

// Throw json::ReadError.
DeviceList read_device_list(const boost::json::value& v);
RosterStatement read_roster_statement(const boost::json::value& v);
// The whole text is the statement; a member given twice fails here.
RosterStatement read_roster_statement(std::string_view text);
CloudKeys read_cloud_keys(const boost::json::value& v);

// (id, status) of every device, in list order: what the list hash covers
// (the account client sorts them and checks their texts).
std::vector<std::pair<std::string, std::string>> roster_hash_inputs(const DeviceList& list);

// `by` is written last and only when present.
boost::json::value roster_statement_value(const RosterStatement& s);

}  // namespace j8::device_records

template <>
struct j8::json::Record<j8::device_records::Delegation> {
  using T = j8::device_records::Delegation;
  static constexpr std::string_view name = "Delegation";
  static constexpr auto members =
      std::make_tuple(field("account", &T::account), field("delegate", &T::delegate), field("sig", &T::sig));
};

// The array form holds account, self and root (root may be null), then
// devices and optionally delegations.
template <>
struct j8::json::Record<j8::device_records::DeviceList> {
  using T = j8::device_records::DeviceList;
  static constexpr std::string_view name = "DeviceList";
  static constexpr auto members = std::make_tuple(
      field("account", &T::account), field("self", &T::self, defaulted_in_object), field("root", &T::root),
      field("devices", &T::devices), field("delegations", &T::delegations, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::RosterStatement> {
  using T = j8::device_records::RosterStatement;
  static constexpr std::string_view name = "RosterStatement";
  static constexpr auto members = std::make_tuple(
      field("account", &T::account), field("epoch", &T::epoch), field("list_hash", &T::list_hash),
      field("ts", &T::ts), field("sig", &T::sig), field("by", &T::by, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::device_records::CloudKeys> {
  using T = j8::device_records::CloudKeys;
  static constexpr std::string_view name = "CloudKeys";
  static constexpr auto members =
      std::make_tuple(field("ed_pub", &T::ed_pub), field("x_pub", &T::x_pub), field("x_seq", &T::x_seq),
                      field("x_sig", &T::x_sig), field("name", &T::name), field("os", &T::os, defaulted));
};
