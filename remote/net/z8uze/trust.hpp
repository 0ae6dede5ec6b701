// Whether to trust the devices of a roster: approval chains up to the
// account root, key bindings, signed revocations and rollback pins, and
// roster statements checked against their list. Pure except that
// apply_revocations, verify_device_list and verify_roster_statement_list add
// to the Pins they are given (the caller holds them for the call).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/device_records/device.hpp"
#include "base/device_records/roster.hpp"
#include "base/records/roster_pins.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze {

using device_records::Device;
using records::Pins;

inline constexpr std::size_t kChainDepthLimit = 8;

// Lookups by id; a later record with the same id wins.
using DeviceMap = std::unordered_map<std::string, const Device*>;
DeviceMap device_map(const std::vector<Device>& devices);

struct DeviceListCheck {
  std::vector<Device> accepted;
  std::vector<std::pair<std::string, std::string>> rejected;  // (id, reason)
};

// Nothing is success; otherwise the reason.
std::optional<std::string> verify_device_chain(std::string_view account, std::string_view root,
                                               std::string_view device, const DeviceMap& map, std::size_t depth,
                                               const std::set<std::string>* revoked);
bool may_revoke(std::string_view account, std::string_view root, std::string_view revoked, std::string_view by,
                const DeviceMap& map);
bool may_revoke_in_list(std::string_view account, std::string_view root, std::string_view revoked,
                        std::string_view by, const std::vector<Device>& devices);
void apply_revocations(std::string_view account, std::string_view root, const std::vector<Device>& devices,
                       Pins& pins);
DeviceListCheck verify_device_list(std::string_view account, std::string_view root,
                                   const std::vector<Device>& devices, Pins& pins);
RosterCheck verify_roster_statement_list(const RosterStatement& s, std::string_view root, std::uint64_t held_epoch,
                                         const std::vector<Delegation>& delegations,
                                         const std::vector<Device>& devices, Pins& pins);

}  // namespace j8::z8uze
