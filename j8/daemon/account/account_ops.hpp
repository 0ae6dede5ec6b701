// The small account operations the routes, the connect start-up and the
// account commands share: where the account service is, the connect mode,
// the name proposed for this computer, the status object of a data folder,
// the descriptions of a waiting computer and the wrong-code counts. All
// functions block on files (and the status on the key vault); none throws
// unless its line says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/device_records/client_state.hpp"
#include "base/device_records/device.hpp"
#include "base/device_records/connect_config.hpp"

namespace j8::daemon::account {

using device_records::kDefaultHomePort;
inline constexpr std::string_view kNotThisComputer =
    "the J8 account on this computer can only be managed on this computer itself, whatever the access policy says";
inline constexpr std::uint32_t kWrongCodeLimit = 5;

using device_records::ConnectMode;
using device_records::mode_text;

// connect.json's "account_server" when it is not blank, else the built-in URL.
std::string account_server_url(const std::filesystem::path& data_dir);
// The folder's connect mode; an unreadable connect.json counts as direct.
ConnectMode connect_mode_of(const std::filesystem::path& data_dir);
std::uint16_t home_port_of(const std::filesystem::path& data_dir);
bool is_home_service_url(const std::filesystem::path& data_dir, std::string_view url);
// Host and port of a URL.
std::string url_authority(std::string_view url);
// Nothing when a join code's server may be joined from here; the refusal otherwise.
std::optional<std::string> check_code_server(std::string_view ours, std::string_view code_server,
                                             const std::optional<std::string>& also);
// The host name's first label, or "computer".
std::string default_device_name();
// Whether the daemon's id rule allows `id`: 1 to 64 of [A-Za-z0-9_-].
bool valid_device_id(std::string_view id);

// The account status object of a data folder (never fails).
boost::json::object account_status_json(const std::filesystem::path& data_dir);

// The pending list's entry and the one-line description of a waiting computer.
boost::json::object pending_computer_entry(const device_records::Device& d,
                                           const std::optional<device_records::StoredInvite>& invite);
std::string describe_pending_computer(const device_records::Device& d);

// Wrong approval codes per (data folder, device id), for the life of the
// process. The count is read before any code is compared: at the limit no
// code is taken until the count is dropped.
std::uint32_t wrong_code_count(const std::filesystem::path& data_dir, const std::string& device);
std::uint32_t count_wrong_pending_code(const std::filesystem::path& data_dir, const std::string& device);
void drop_wrong_code_count(const std::filesystem::path& data_dir, const std::string& device);

}  // namespace j8::daemon::account
