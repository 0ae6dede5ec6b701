// The uninstall plan and its run: ordered steps, each with a label, an
// action and the conditions under which it applies; path steps refused
// unless the path is safely J8's; links removed as links, never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "j8/commands/local_daemon.hpp"

namespace j8::commands::uninstall {

namespace stdfs = std::filesystem;

struct Context {
  stdfs::path home, data_dir, config_dir, root = "/";
  std::optional<stdfs::path> current_exe;
  bool elevated = false;
  // Root removing root's own J8 (a root shell, not sudo or pkexec for
  // another account): one pass does everything.
  bool own_account = false;
  // The daemon's identity-socket folder ($XDG_RUNTIME_DIR/j8 or /tmp/j8-<uid>).
  std::optional<stdfs::path> runtime_dir;
  // The program that J8's user unit starts, when it is a j8 in the home folder.
  std::optional<stdfs::path> service_program;
  std::uint16_t daemon_port = 0;
};

struct SignOut {};
struct Run {
  std::string program;
  std::vector<std::string> args;
};
struct RemoveFile {
  stdfs::path path;
};
struct RemoveLink {
  stdfs::path path;
};
struct RemoveCommandLink {
  stdfs::path link, program_dir;
};
struct RemoveFolder {
  stdfs::path path;
};
struct EmptyFolderExcept {
  stdfs::path path;
  std::vector<std::string> keep;
};
struct RemoveCodeFolder {
  stdfs::path path;
};
struct DeleteKeystoreItem {
  std::string service, user;
};
struct DeleteAgentKeys {
  stdfs::path accounts_file;
};
// The daemon of this account on the daemon port, whatever started it.
struct StopDaemon {};
// Folders removed only while empty, in order (they are not J8's alone).
struct RemoveEmptyFolders {
  std::vector<stdfs::path> paths;
};
using Action = std::variant<SignOut, Run, RemoveFile, RemoveLink, RemoveCommandLink, RemoveFolder, EmptyFolderExcept,
                            RemoveCodeFolder, DeleteKeystoreItem, DeleteAgentKeys, StopDaemon, RemoveEmptyFolders>;

struct Step {
  std::string label;
  std::optional<stdfs::path> only_if_exists;
  std::optional<Run> probe;
  Action action;
  bool needs_admin = false;
  bool failure_ok = false;
};

enum class SignOutResult { no_account, removed, first_computer, not_removed };

// The outside operations the steps use; tests pass their own.
struct System {
  // Ran, and its exit status.
  std::function<std::optional<int>(const std::string&, const std::vector<std::string>&)> run_command;
  std::function<bool(const stdfs::path& data_dir)> is_signed_in;
  std::function<std::pair<SignOutResult, std::string>(const stdfs::path& data_dir)> sign_out;
  // Nothing, or the error text.
  std::function<std::optional<std::string>(const std::string& service, const std::string& user)> delete_keystore_item;
  // The pid of this account's daemon on the port (0: none), and its stop.
  std::function<pid_t(std::uint16_t port)> daemon_pid;
  std::function<DaemonStop(std::uint16_t port)> stop_daemon;
};

enum class Status { done, absent, kept, needs_admin, failed };
struct Result {
  std::string label;
  Status status = Status::absent;
  std::string text;
};
struct Outcome {
  std::vector<Result> results;
  std::vector<std::string> notes;
};

std::vector<Step> plan_steps(const Context& c, bool keep_data, bool files_only);
std::vector<Step> build_plan(const Context& c, bool keep_data, bool files_only);
const stdfs::path* step_path(const Step& s);
bool step_present(const Step& s, const System& sys, const Context& c);
std::string dry_run_text(const std::vector<Step>& steps, const System& sys, const Context& c);
// The reason a path step may not touch `p`, or nothing.
std::optional<std::string> path_refusal(const stdfs::path& p, const Context& c);
// Runs every step, printing each line through `print` as it ends.
Outcome run_plan(const Context& c, const std::vector<Step>& steps, const System& sys,
                 const std::function<void(const std::string&)>& print);
std::vector<std::string> agent_account_ids(const std::string& accounts_json);

}  // namespace j8::commands::uninstall
