/*
 * Lists tailnet devices and J8 account devices as rows of one form, and writes a row as JSON. The
 * names from both sources are gathered first, because a name that occurs more than once cannot
 * serve as the device value; those rows use the tailnet name or the device id instead. Rows with
 * equal names stay separate. Either source may be absent and then adds no rows.
 */
#include "j8/client/device_rows.hpp"

#include "j8/client/names.hpp"

namespace j8::client {

namespace {

using device_records::Status;
using platform::TailnetConnection;

constexpr const char* kSameNameTailnet =
    "another device (in the tailnet or in your J8 account) has this name; J8 does not assume they are one machine. "
    "Use the `device` value";
constexpr const char* kRelayOnly =
    "only a cloud relay is open right now; files over 1 MB are refused until a direct path opens";
constexpr const char* kOffline =
    "offline on the tailnet. An account device of the same name, if any, is a separate row and is not used instead";
constexpr const char* kSameNameAccount =
    "another device has this name; J8 does not assume they are one machine. Use the `device` value (the device id). "
    "Reached through the J8 account relay: control only, files over 1 MB need a direct connection (same network or "
    "Tailscale). Online state is only known by trying";
constexpr const char* kAccount =
    "reached through the J8 account relay. Control only: files over 1 MB need a direct connection (same network or "
    "Tailscale). Whether it is online is only known by trying";

}  // namespace

std::vector<DeviceRow> build_device_rows(const std::optional<Status>& status, const std::optional<ConnectDevices>& list) {
  std::vector<TailnetDevice> tailnet;
  if (status) tailnet = tailnet_devices(*status, false);
  std::vector<std::string> names;
  for (const auto& t : tailnet) names.push_back(t.name);
  if (list)
    for (const auto& d : list->devices) names.push_back(d.name);

  std::vector<DeviceRow> rows;
  bool tailnet_self = false;
  for (const auto& t : tailnet) {
    DeviceRow r;
    switch (t.connection) {
      case TailnetConnection::local: r.route = "local", r.bulk_files = true; break;
      case TailnetConnection::direct: r.route = t.lan ? "lan" : "tailnet-direct", r.bulk_files = true; break;
      case TailnetConnection::peer_relay: r.route = "tailnet-relayed", r.bulk_files = true; break;
      // Shares its route text with peer_relay; only bulk_files tells the two apart, and the choice
      // of note below depends on it.
      case TailnetConnection::relay: r.route = "tailnet-relayed", r.bulk_files = false; break;
      case TailnetConnection::unknown: r.route = "tailnet", r.bulk_files = true; break;
      case TailnetConnection::offline: break;
    }
    // Must follow the switch, since it overrides what was chosen there: a device that is not
    // online is unreachable whatever its connection says.
    if (!t.online) r.route = "unreachable", r.bulk_files = false;
    r.online = t.online;
    r.is_self = t.is_self;
    tailnet_self = tailnet_self || t.is_self;
    r.source = "tailnet";
    r.name = t.name;
    r.os = t.os;
    r.ip = t.ip;
    r.tailnet_name = t.tailnet_name;
    r.connection = std::string(platform::connection_name(t.connection));
    // names holds this device as well, so one match is the device itself and two are a clash. A
    // laptop in both the tailnet and the account gives two, and both rows are marked.
    if (count_name_matches(t.name, names) >= 2) {
      r.device = t.tailnet_name;
      r.note = kSameNameTailnet;
    } else {
      r.device = t.name;
      if (r.route == "tailnet-relayed" && !r.bulk_files) r.note = kRelayOnly;
      else if (!t.online) r.note = kOffline;
    }
    rows.push_back(std::move(r));
  }
  if (list) {
    // Added only when no tailnet row stands for this machine, which would otherwise be listed
    // twice.
    if (list->self && !tailnet_self) {
      DeviceRow r;
      r.device = list->self->id;
      r.name = list->self->name;
      r.os = "linux";
      r.online = true;
      r.route = "local";
      r.bulk_files = true;
      r.is_self = true;
      r.source = "j8-account";
      r.connection = "local";
      r.device_id = list->self->id;
      r.note = "this machine (no tailnet address)";
      rows.push_back(std::move(r));
    }
    // online is not set for these rows, because the account list does not tell it; device_row_json
    // then writes null.
    for (const auto& d : list->devices) {
      DeviceRow r;
      r.name = d.name;
      r.os = d.os;
      r.device_id = d.id;
      r.route = std::string(kRouteConnect);
      r.source = "j8-account";
      if (count_name_matches(d.name, names) >= 2) {
        r.device = d.id;
        r.note = kSameNameAccount;
      } else {
        r.device = d.name;
        r.note = kAccount;
      }
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// online is written even when unknown, as null, so a reader can tell that from false. The optional
// fields from ip to note are left out when unset.
boost::json::value device_row_json(const DeviceRow& r) {
  boost::json::object o;
  o["device"] = r.device;
  o["name"] = r.name;
  o["os"] = r.os;
  if (r.online) o["online"] = *r.online;
  else o["online"] = nullptr;
  o["route"] = r.route;
  o["bulk_files"] = r.bulk_files;
  o["is_self"] = r.is_self;
  o["source"] = r.source;
  if (r.ip) o["ip"] = *r.ip;
  if (r.connection) o["connection"] = *r.connection;
  if (r.tailnet_name) o["tailnet_name"] = *r.tailnet_name;
  if (r.device_id) o["device_id"] = *r.device_id;
  if (r.note) o["note"] = *r.note;
  return o;
}

}  // namespace j8::client
