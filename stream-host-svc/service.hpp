// The stream host service on Linux: paths and log, the access checks on
// real files, the start checks, the stream flag, and the broker socket with
// its operations. The pure rules are in policy.hpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stream-host-svc/policy.hpp"

namespace j8::streamhost {

struct InstallPaths {
  std::filesystem::path install_dir;  // the folder of this program
  std::filesystem::path data_dir;     // STATE_DIRECTORY, else /var/lib/j8/stream-host
};
std::variant<InstallPaths, std::string> install_paths();
// Fills the process-wide data folder once; returns the recorded one.
std::filesystem::path record_data_folder(const std::filesystem::path& dir);
std::optional<std::filesystem::path> recorded_data_folder();
// One line to the journal and, once the data folder is known, service.log.
void svc_log(std::string_view level, std::string_view message);

// Owner root, no group or other write, no named ACL entry that may write
// (AdminOnly: no group or other access and no named ACL entry), never a
// link. The sentence names the path.
Failure check_admin_only(const std::filesystem::path& path, AccessRule rule);
// The folder and everything below it, depth first, links refused.
Failure check_tree(const std::filesystem::path& folder, AccessRule rule);

struct HostSetup {
  std::filesystem::path install_dir, data_dir, conf_path;
  Ipv4 bind_address = 0;
  BindMode bind_mode = BindMode::Tailnet;
};
inline constexpr std::string_view host_program_name = "j8-stream-host";
std::variant<HostSetup, std::string> check_host_setup(bool apply);

std::variant<std::string, std::string> read_stream_flag_checked();  // index 0: account id, 1: failure
// The flag's text to its account id, or the failure (index 1).
std::variant<std::string, std::string> parse_stream_flag(std::string_view text);

// The broker socket's path: RUNTIME_DIRECTORY (else the shared default)
// joined with the shared name.
std::filesystem::path broker_socket_path();
// Binds and serves for ever on its own threads; returns once listening or
// with the failure.
Failure broker_start();
// One connection, owned and closed here.
void broker_handle(int fd);
std::string broker_dispatch(const BrokerRequest& request);

// This computer's addresses (getifaddrs).
std::variant<std::vector<InterfaceAddress>, std::string> interface_addresses();

// The console question: one at a time, by this flag.
enum class ConsoleAnswer { Pending, Yes, No };
struct ConsoleDecision {
  std::mutex mutex;
  std::condition_variable cv;
  ConsoleAnswer answer = ConsoleAnswer::Pending;
  void set(ConsoleAnswer a) {
    {
      std::lock_guard lock(mutex);
      answer = a;
    }
    cv.notify_all();
  }
};
extern std::atomic<bool> confirmation_showing;
// Runs the question on a thread that `start_thread` starts; the flag is
// cleared when the question ends, and at once when the thread cannot start
// (the failure is then rethrown).
void start_console_question(std::string message, std::shared_ptr<ConsoleDecision> decision,
                            const std::function<void(std::function<void()>)>& start_thread);

// The recorded process of the host, or nothing.
void set_host_pid(std::optional<pid_t> pid);

// The command line: "service", "check" or "firewall-plan".
int svc_run_command(int argc, char** argv);

}  // namespace j8::streamhost
