// `j8 uninstall`: the plan shown or confirmed, run in two passes by rights
// (a normal run skips the steps that need root and says how to do them; a
// root run does only those), ending with what is left to do.
#include "j8/commands/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/local_daemon.hpp"
#include "j8/commands/machine_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "base/process/own_program.hpp"
#include "platform/keystore.hpp"
#include "platform/local_identity.hpp"
#include "platform/login_task.hpp"
#include "remote/net/z8uze/account_jobs.hpp"
#include "remote/net/z8uze/client.hpp"

namespace j8::commands {
namespace {

using namespace std::chrono_literals;
namespace u = uninstall;
namespace stdfs = std::filesystem;

// The real operations.
u::System real_system() {
  // The command, sign-in and keystore lambdas turn standard exceptions into return values, so a
  // failed operation becomes the result of its own step and run_plan can go on with the next.
  u::System s;
  // An empty result means there is no exit status to judge: the program could not be run, timed
  // out, or ended without a code. Callers compare with 0, and an empty optional is not equal to 0,
  // so this counts as a failure and not as success.
  s.run_command = [](const std::string& program, const std::vector<std::string>& args) -> std::optional<int> {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    process::CaptureOptions o;
    o.timeout = 45s;
    try {
      auto r = process::run_capture(argv, o);
      if (r.timed_out || !r.status.code) return std::nullopt;
      return *r.status.code;
    } catch (...) {
      return std::nullopt;
    }
  };
  // State that cannot be read counts as signed out, and step_present then drops the sign-out step.
  s.is_signed_in = [](const stdfs::path& data) {
    try {
      return z8uze::account::read_account_state(data).has_value();
    } catch (...) {
      return false;
    }
  };
  // Out of the account: the service asked to remove this computer (8 s),
  // the session ended when it would not, and the local sign-in forgotten
  // once there was one, whatever the service said.
  s.sign_out = [](const stdfs::path& data) -> std::pair<u::SignOutResult, std::string> {
    namespace account = z8uze::account;
    std::optional<z8uze::State> state;
    try {
      state = account::read_account_state(data);
    } catch (...) {
    }
    // No state, or state that could not be read, ends here before the service is asked and before
    // anything is forgotten.
    if (!state) return {u::SignOutResult::no_account, ""};
    std::pair<u::SignOutResult, std::string> r{u::SignOutResult::no_account, ""};
    // State without a session has nothing to tell the service. It goes straight to forgetting the
    // local state and reports no_account.
    if (state->session) {
      try {
        auto [client, why] = account::account_client(data);
        if (!client) {
          r = {u::SignOutResult::not_removed, why};
        } else {
          try {
            // A value from leave_within does not mean the removal failed: it says why the key
            // stayed in the keychain. That is logged and the result is still removed.
            if (auto kept = client->leave_within(8s)) {
              log::warn("j8::uninstall", "the account key for this computer stays in the OS keychain: {}", kept->what());
            }
            r = {u::SignOutResult::removed, ""};
          } catch (const z8uze::NetError& refused) {
            // The service would not remove the computer, so at least the session is ended. Whether
            // that worked also picks the message below: a logout that went through shows the
            // service could be reached, so the first error is worded as a refusal.
            bool logged_out = false;
            try {
              client->authed_request("POST", "/v1/auth/logout");
              logged_out = true;
            } catch (...) {
            }
            // This answer has its own result because the user has to act on it, and it is used
            // whether or not the logout worked.
            if (refused.is_server(409) && refused.code() == "root_device") {
              r = {u::SignOutResult::first_computer, ""};
            } else if (logged_out) {
              r = {u::SignOutResult::not_removed, fmt::format("the account service refused: {}", refused.what())};
            } else {
              r = {u::SignOutResult::not_removed, refused.what()};
            }
          }
        }
      } catch (const std::exception& e) {
        r = {u::SignOutResult::not_removed, e.what()};
      }
    }
    // Runs after every outcome above, so a service that is down does not keep the local sign-in
    // alive. An error here does not change the result already set.
    try {
      account::forget_account_state(data);
    } catch (...) {
    }
    return r;
  };
  s.delete_keystore_item = [](const std::string& service, const std::string& user) -> std::optional<std::string> {
    try {
      platform::system_keystore()->remove(service, user);
    } catch (const platform::KeystoreUnavailable&) {
      // No keystore: nothing of J8's can be kept there either.
    } catch (const std::exception& e) {
      return error_chain(e);
    }
    return std::nullopt;
  };
  s.daemon_pid = [](std::uint16_t port) { return own_daemon_pid(port); };
  s.stop_daemon = [](std::uint16_t port) { return stop_own_daemon(port); };
  return s;
}

// Root's own J8, not another account's through sudo or pkexec: the home
// folder is root's and nobody else asked for the rights.
bool own_root_account(const stdfs::path& home) {
  if (::geteuid() != 0) return false;
  // One non-empty variable is enough to show that another account asked for the rights. An empty
  // one counts as unset.
  for (const char* v : {"SUDO_USER", "SUDO_UID", "PKEXEC_UID", "DOAS_USER"}) {
    if (const char* x = std::getenv(v); x && *x) return false;
  }
  struct stat st {};
  // A root shell can still have HOME pointing at a user's folder, so the folder's owner must be
  // uid 0 too.
  return ::stat(home.c_str(), &st) == 0 && st.st_uid == 0;
}

// The program J8's user unit starts, when it is a j8 in the home folder
// (a program elsewhere is the installer's to remove: a package, a build).
std::optional<stdfs::path> unit_program(const u::Context& c, std::string& elsewhere) {
  // The first unit file that names a j8 inside the home folder decides. A j8 outside it is noted
  // in `elsewhere` and the search goes on.
  for (const auto& dir : {c.home / ".config" / "systemd" / "user", c.config_dir / "systemd" / "user"}) {
    std::ifstream in(dir / platform::kLoginTaskUnit);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    auto program = platform::login_task_program(ss.str());
    // The name test leaves out units that start J8 through another program, such as a shell, which
    // must not be deleted.
    if (!program || !program->is_absolute() || !program->filename().string().starts_with("j8")) continue;
    auto normal = program->lexically_normal();
    // With home /home/a, /home/a/bin/j8 becomes bin/j8 and is returned, while /usr/bin/j8 becomes
    // ../../usr/bin/j8 and goes to `elsewhere`. A lone "." would be the home folder itself.
    auto rel = normal.lexically_relative(c.home);
    if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") return normal;
    elsewhere = normal.string();
  }
  return std::nullopt;
}

// Gathers what the plan needs from the environment, and throws before anything is removed if the
// home folder is not usable. service_program is filled in later by uninstall_command.
u::Context context_here() {
  // An absolute folder below the root: every path of the plan is built on it.
  const char* home = std::getenv("HOME");
  const stdfs::path at = home ? stdfs::path(home).lexically_normal() : stdfs::path();
  // An unset HOME gives an empty path, which is not absolute. "/" and "/x/.." both normalise to
  // "/", which has no relative part, and are refused as well.
  if (!at.is_absolute() || at.relative_path().empty()) {
    throw j8::Error("cannot tell where this account's home folder is; not removing anything");
  }
  u::Context c;
  c.home = at;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and ~/.config is used, so the plan's paths do not depend
  // on the current folder.
  c.config_dir = xdg && *xdg == '/' ? stdfs::path(xdg) : c.home / ".config";
  c.data_dir = fs::data_dir();
  // Without the running program's path, the j8 command link can still be recognised by where it
  // points.
  try {
    c.current_exe = process::own_program();
  } catch (...) {
  }
  // Tests that run uninstall as root keep it off the machine's own system
  // files by naming another root folder for them.
  if (const char* root = std::getenv("J8_TEST_UNINSTALL_ROOT"); root && *root == '/') c.root = root;
  c.elevated = ::geteuid() == 0;
  c.own_account = own_root_account(c.home);
  c.runtime_dir = platform::identity_socket_dir();
  c.daemon_port = client::daemon_port();
  return c;
}

bool confirm_uninstall() {
  // Without a terminal on standard input nobody can answer, so a script has to pass --yes.
  if (!::isatty(0)) {
    throw j8::Error("this is not an interactive terminal: run `j8 uninstall --yes` to remove J8 without being asked");
  }
  std::cout << "Remove J8 from this computer? [y/N] " << std::flush;
  if (!std::cout) throw j8::Error("could not write the question");
  std::string line;
  // End of input leaves the line empty, which counts as no.
  std::getline(std::cin, line);
  if (std::cin.bad()) throw j8::Error("could not read the answer");
  std::string a;
  // Whitespace is dropped and letters are lowered, so " Y " and "YES" both agree. Anything but y
  // or yes declines.
  for (char ch : line) {
    if (!std::isspace(static_cast<unsigned char>(ch))) a += char(std::tolower(static_cast<unsigned char>(ch)));
  }
  return a == "y" || a == "yes";
}

// Turns the skipped steps into commands the user can paste. A Result does not hold its action, so
// it is matched to its Step by label; labels of admin steps must therefore differ, or their
// commands would be listed more than once.
std::vector<std::string> admin_hints(const std::vector<u::Step>& steps, const std::vector<u::Result>& results) {
  std::vector<std::string> paths, commands;
  bool skipped = false;
  for (const auto& r : results) {
    if (r.status != u::Status::needs_admin) continue;
    skipped = true;
    for (const auto& s : steps) {
      if (s.label != r.label || !s.needs_admin) continue;
      if (const auto* f = std::get_if<u::RemoveFile>(&s.action)) paths.push_back(f->path.string());
      if (const auto* run = std::get_if<u::Run>(&s.action)) {
        std::string line = "  sudo " + run->program;
        for (const auto& a : run->args) line += " " + a;
        commands.push_back(line);
      }
    }
  }
  if (!skipped) return {};
  std::vector<std::string> out = {"These were put there with administrator rights. Remove them with:"};
  if (!paths.empty()) {
    std::string line = "  sudo rm -f";
    bool udev = false;
    for (const auto& p : paths) {
      line += " '" + p + "'";
      // Deleted udev rules stay loaded until a reload, so one udev path among the files adds the
      // reload command after the rm line.
      udev = udev || p.find("udev") != std::string::npos;
    }
    out.push_back(line);
    if (udev) out.push_back("  sudo udevadm control --reload-rules");
  }
  for (auto& line : commands) out.push_back(std::move(line));
  return out;
}

}  // namespace

// The order matters: context and plan first, then the dry run or the question, then the removal,
// and last the advice and the verdict. Failures throw before any line that says J8 has been
// removed.
boost::asio::awaitable<void> uninstall_command(j8::cli::UninstallArgs args) {
  u::Context c = context_here();
  std::string program_elsewhere;
  // Read before the plan is built, since plan_steps adds steps for this program, and before the
  // run, which deletes the unit file that names it.
  c.service_program = unit_program(c, program_elsewhere);
  auto steps = u::build_plan(c, args.keep_data, args.files_only);
  u::System sys = real_system();
  // The same condition under which build_plan keeps only the admin steps.
  const bool admin_pass = c.elevated && !c.own_account;
  if (admin_pass) {
    print_out(
        "This run has administrator rights, so it only touches the system pieces J8 added (services, firewall rules, "
        "system files). Your own J8 files, services and sign-in are removed by running `j8 uninstall --yes` again as "
        "your normal user (not elevated, not with sudo).\n");
  }
  // Comes before the question, so a dry run also works without a terminal.
  if (args.dry_run) {
    auto listing = [&] { return u::dry_run_text(steps, sys, c); };
    // The lambda refers to locals of this coroutine, which stay alive because the coroutine waits
    // here until the blocking work is done.
    print_out(co_await async::run_blocking(listing));
    co_return;
  }
  if (!args.yes && !confirm_uninstall()) {
    print_out("Nothing was changed.\n");
    co_return;
  }
  print_out("Removing J8 from this computer.\n");
  auto running = [&] { return u::run_plan(c, steps, sys, [](const std::string& line) { print_out(line); }); };
  u::Outcome outcome = co_await async::run_blocking(running);
  for (const auto& n : outcome.notes) print_out("\n" + n + "\n");
  // Left out of the admin pass, which does not deal with the user's own programs.
  if (!program_elsewhere.empty() && !admin_pass) {
    print_out(fmt::format("\nThe program {} that j8d.service ran stays: remove it the way you put it there.\n",
                          program_elsewhere));
  }
  {
    const char* user = std::getenv("USER");
    process::CaptureOptions o;
    o.timeout = 10s;
    try {
      auto r = process::run_capture({"loginctl", "show-user", user ? user : "", "--property=Linger", "--value"}, o);
      // The value is printed with a line end, which has to go before the comparison with "yes".
      // This part is advice only: if loginctl is missing or fails, nothing is printed and the
      // uninstall goes on.
      std::string v = r.out;
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
      if (r.status.success() && v == "yes") {
        print_out(
            "\nLingering is on for your account (services keep running after logout). J8's setup may have turned it "
            "on; if you do not need it: sudo loginctl disable-linger \"$USER\"\n");
      }
    } catch (...) {
    }
  }
  auto hints = admin_hints(steps, outcome.results);
  if (!hints.empty()) {
    std::string text = "\n";
    for (const auto& h : hints) text += h + "\n";
    print_out(text);
  }
  std::size_t failed = 0;
  for (const auto& r : outcome.results) failed += r.status == u::Status::failed;
  // Only a full pass without failures should leave no data folder. keep_data keeps it on purpose,
  // and files_only does not stop the daemon, which could write it again.
  if (!admin_pass && !args.keep_data && !args.files_only && failed == 0) {
    std::error_code ec;
    if (stdfs::exists(c.data_dir, ec)) {
      print_out(fmt::format(
          "\nJ8's data folder {} came back while this ran: an J8 program is still running. Stop it, then run `j8 "
          "uninstall --yes` again.\n",
          c.data_dir.string()));
    }
  }
  // Comes before both closing messages, so a failed step ends the command with an error in the
  // admin pass too.
  if (failed > 0) {
    throw j8::Error(fmt::format(
        "{} step(s) failed; run `j8 uninstall --yes` again after fixing the above, or see the list", failed));
  }
  if (admin_pass) {
    print_out("\nThe system pieces are done. Now run `j8 uninstall --yes` as your normal user for the rest.\n");
    co_return;
  }
  // Status 3 sets "removed except for the admin pieces" apart from full success. _Exit does not
  // flush streams or run destructors, hence the flush just before it.
  if (!hints.empty()) {
    print_out("\nJ8 has been removed except for the above.\n");
    std::cout.flush();
    std::_Exit(3);
  }
  print_out("\nJ8 has been removed from this computer.\n");
}

}  // namespace j8::commands
