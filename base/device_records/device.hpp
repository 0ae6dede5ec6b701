// A device of an account's roster as the account service sends it, with its
// published addresses, signed revocation and pairing confirmation. Read from
// parsed JSON values (a text naming a member twice keeps the last), in the
// object or the array form at every level; the signatures are checked by the
// account client, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"

namespace j8::device_records {

struct Candidate {
  std::string kind;
  std::string addr;
  bool operator==(const Candidate&) const = default;
};

struct Revocation {
  std::string by;   // signer's key, URL-safe Base64 without padding
  std::int64_t ts = 0;  // Unix milliseconds
  std::string sig;
  bool operator==(const Revocation&) const = default;
};

struct Confirm {
  std::string root;
  std::string by;
  std::string mac;
  bool operator==(const Confirm&) const = default;
};

struct Device {
  std::string id;
  std::string name;
  std::string os;
  std::string x_pub;
  std::uint32_t x_seq = 0;
  std::string x_sig;
  std::string status;  // any text; only "approved" admits the device
  std::optional<std::string> approver;
  std::optional<std::string> cert;
  std::int64_t created = 0;
  std::optional<std::int64_t> last_seen;
  bool online = false;
  std::vector<Candidate> candidates;
  std::optional<std::int64_t> candidates_ts;
  std::optional<std::string> candidates_sig;
  std::optional<Revocation> revocation;
  std::optional<Confirm> confirm;
  std::optional<boost::json::value> enroll;  // kept as read
  bool operator==(const Device&) const = default;
};

// Throw json::ReadError.
Device read_device(const boost::json::value& v);

// One place part ("city", "region", "country") of a join request's origin
// (the `requested_from` member of `enroll`), escaped for display because it
// comes from another machine; nothing when absent, not a string or empty.
// `requested_from` may be null.
std::optional<std::string> requested_from_part(const boost::json::object* requested_from, std::string_view name);

}  // namespace j8::device_records

template <>
struct j8::json::Record<j8::device_records::Candidate> {
  using T = j8::device_records::Candidate;
  static constexpr std::string_view name = "Candidate";
  static constexpr auto members = std::make_tuple(field("kind", &T::kind), field("addr", &T::addr));
};

template <>
struct j8::json::Record<j8::device_records::Revocation> {
  using T = j8::device_records::Revocation;
  static constexpr std::string_view name = "Revocation";
  static constexpr auto members = std::make_tuple(field("by", &T::by), field("ts", &T::ts), field("sig", &T::sig));
};

template <>
struct j8::json::Record<j8::device_records::Confirm> {
  using T = j8::device_records::Confirm;
  static constexpr std::string_view name = "Confirm";
  static constexpr auto members =
      std::make_tuple(field("root", &T::root), field("by", &T::by), field("mac", &T::mac));
};

// `os` has a default but stands before required members, so the array form
// must carry it; everything after `status` may end the array.
template <>
struct j8::json::Record<j8::device_records::Device> {
  using T = j8::device_records::Device;
  static constexpr std::string_view name = "Device";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("os", &T::os, defaulted_in_object),
      field("x_pub", &T::x_pub), field("x_seq", &T::x_seq), field("x_sig", &T::x_sig), field("status", &T::status),
      field("approver", &T::approver, defaulted), field("cert", &T::cert, defaulted),
      field("created", &T::created, defaulted), field("last_seen", &T::last_seen, defaulted),
      field("online", &T::online, defaulted), field("candidates", &T::candidates, defaulted),
      field("candidates_ts", &T::candidates_ts, defaulted), field("candidates_sig", &T::candidates_sig, defaulted),
      field("revocation", &T::revocation, defaulted), field("confirm", &T::confirm, defaulted),
      field("enroll", &T::enroll, defaulted));
};
