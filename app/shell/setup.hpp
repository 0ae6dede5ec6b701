// Whether the daemon is set up and running for this account, and the one
// set-up run the app offers: write the home-network settings, unpack and
// place the packed j8, `j8 install`; or start an installed one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace j8::app {
class Dialogs;
}

namespace j8::app::shell {

namespace stdfs = std::filesystem;

// One member of a settings file, edited in place: the new text of the file
// (members in byte order, two-blank indentation, final line feed), or why
// the current text is left alone. `current` is nothing for an absent file.
using SettingsEdit = std::function<std::string(const std::optional<std::string>& current)>;
// Throws j8::Error with the person's sentence.
std::string set_connect_only(const std::optional<std::string>& current);
std::string set_direct_mode(const std::optional<std::string>& current);
// Whether the file was written (atomically, through a temporary file beside
// it). Throws j8::Error with the person's sentence; the file is unchanged.
bool update_json_file(const stdfs::path& path, const SettingsEdit& edit);
// The daemon's data folder set to home-network mode; whether a file changed.
bool write_direct_settings(const stdfs::path& data_dir);

struct DaemonInfo {
  std::string version;
  std::string hostname;
  std::string os;
  bool kill_switch = false;
};
struct DaemonProbe {
  enum class Kind { no_answer, ours, other } kind = Kind::no_answer;
  DaemonInfo info;
};
// What an answer of GET /v1/info says (pure).
DaemonProbe read_daemon_info(unsigned status, std::string_view body, bool report_other);

enum class DaemonSetupState { ready, needs_setup, stopped, needs_approval, move_app, other_app_owns, older_service, unsupported };
enum class SetupAction { none, install, start, open_login_items };
std::string_view state_word(DaemonSetupState s);
std::string_view action_word(SetupAction a);

struct SetupFacts {
  DaemonProbe probe;
  std::string os = "linux";
  bool task_exists = false;   // the login task's unit file
  bool task_running = false;  // systemd says it is active
  bool installed_found = false;
  bool cli_in_app = false;
};
struct SetupDecision {
  DaemonSetupState state;
  SetupAction action;
  std::string message;
};
SetupDecision decide_setup_state(const SetupFacts& facts);
boost::json::object build_setup_status(const SetupFacts& facts);

// Where the set-up looks; the app fills it from its own process.
struct SetupPlaces {
  stdfs::path home;
  stdfs::path resources;  // holds j8-setup/
  std::string expected_digest;
  std::uint16_t port = 7313;
};

boost::asio::awaitable<DaemonProbe> probe_daemon_info(std::string host, std::uint16_t port, bool report_other);
boost::asio::awaitable<SetupFacts> gather_setup_facts(SetupPlaces places);

// The command's answer ("ok", "status", "steps", "error"). Throws
// CommandError "busy: ..." and "cancelled: ...".
boost::asio::awaitable<boost::json::value> setup_install(SetupPlaces places, Dialogs& dialogs);

}  // namespace j8::app::shell
