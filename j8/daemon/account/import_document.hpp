// The signed documents of the account import: the import document built
// from the home's signed device list, and the roster extended by the
// service's "V8 Edizu" approver. Pure: nothing is read or stored, and every
// failure is a sentence for the person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>

#include "base/device_records/roster.hpp"
#include "remote/net/z8uze/device_keys.hpp"

namespace j8::daemon::account {

inline constexpr std::size_t kMaxImportedComputers = 100;

struct ImportInput {
  std::optional<std::string> email;  // checked again here; trimmed on output
  std::string rp_id;
  std::string bootstrap;  // already trimmed
  std::int64_t now_ms = 0;
};

// The import document, or why not.
std::variant<boost::json::object, std::string> import_account_to_service(const boost::json::object& list,
                                                                         const device_records::RosterStatement& statement,
                                                                         const z8uze::DeviceKeys& keys,
                                                                         const ImportInput& input);

struct RosterImport {
  boost::json::object list;
  device_records::RosterStatement statement;
  device_records::Delegation delegation;
};

// The list with the cloud approver certified into it, a statement one
// epoch higher and the root's delegation to the approver; or why not.
std::variant<RosterImport, std::string> import_account_roster(const boost::json::object& list,
                                                              const device_records::RosterStatement& statement,
                                                              const z8uze::DeviceKeys& keys,
                                                              const device_records::CloudKeys& cloud,
                                                              std::int64_t now_ms);

}  // namespace j8::daemon::account
