// The blocking steps of the account import on the owner's computer: the
// home's current signed device list, and the import document made from it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>

#include "base/device_records/roster.hpp"
#include "j8/daemon/account/import_document.hpp"

namespace j8::home::direct {
class DirectHome;
}

namespace j8::daemon::account {

// The signed list as the owner sees it; nothing while the home cannot make one.
std::optional<std::pair<device_records::RosterStatement, boost::json::object>> owner_device_list_job(
    home::direct::DirectHome& home);

struct ImportParams {
  ImportInput input;
  z8uze::DeviceKeys keys;
  std::optional<device_records::CloudKeys> cloud;  // the service's approver, when it offers one
};

// The import document (with "delegations" when the approver was added), or
// the sentence that says why not.
std::variant<boost::json::object, std::string> import_job(home::direct::DirectHome& home, const ImportParams& params);

}  // namespace j8::daemon::account
