#include "remote/shared/j8-agentkit/src/runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "base/text/utf8.hpp"

namespace j8::agentkit {

namespace {

using Clock = std::chrono::steady_clock;

j8::process::SpawnOptions options_for(const RunSpec& spec, const std::vector<std::string>& also_remove) {
  j8::process::SpawnOptions o;
  o.argv.push_back(spec.program.string());
  o.argv.insert(o.argv.end(), spec.args.begin(), spec.args.end());
  // One value per name; each step overrides the one before.
  for (std::string_view name : kRemovedVariables) o.env_changes[std::string(name)] = std::nullopt;
  for (const auto& name : also_remove) o.env_changes[name] = std::nullopt;
  for (auto& [name, value] : agent_child_env()) o.env_changes[name] = value;
  if (spec.path) o.env_changes["PATH"] = *spec.path;
  for (const auto& [name, value] : spec.env) o.env_changes[name] = value;
  if (spec.cwd) o.cwd = *spec.cwd;
  o.own_process_group = true;
  return o;
}

// Reads one pipe to its end, or until `give_up` (steady-clock ticks) has
// passed: a grandchild that left the group may hold the pipe open forever.
void read_capped(int fd, std::string& kept, const std::atomic<Clock::rep>& give_up) {
  char chunk[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) {
      if (Clock::now().time_since_epoch().count() >= give_up.load()) break;
      continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = kOutputCap - kept.size();
    kept.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

EnvPairs agent_child_env() {
  return {{"BROWSER", "/nonexistent/j8-no-browser"},
          {"NO_OPEN_BROWSER", "1"},
          {"CI", "1"},
          {"NO_COLOR", "1"},
          {"TERM", "dumb"},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"GH_PROMPT_DISABLED", "1"},
          {"GH_NO_UPDATE_NOTIFIER", "1"},
          {"NO_UPDATE_NOTIFIER", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"DO_NOT_TRACK", "1"},
          {"OTEL_SDK_DISABLED", "true"},
          {"GEMINI_TELEMETRY_ENABLED", "false"}};
}

RunOutput run_with_timeout(const RunSpec& spec) {
  auto o = options_for(spec, {});
  o.in = j8::process::Stdio::Null;
  o.out = j8::process::Stdio::Pipe;
  o.err = j8::process::Stdio::Pipe;
  const auto start = Clock::now();
  j8::process::Child child = j8::process::spawn(o);

  RunOutput result;
  std::atomic<Clock::rep> give_up{Clock::time_point::max().time_since_epoch().count()};
  std::string out, err;
  std::thread out_reader(read_capped, child.take_stdout(), std::ref(out), std::cref(give_up));
  std::thread err_reader(read_capped, child.take_stderr(), std::ref(err), std::cref(give_up));

  std::optional<j8::process::ExitStatus> status;
  while (!(status = child.try_wait())) {
    if (Clock::now() - start >= spec.timeout) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status) {
    kill_process_tree(child);
    result.timed_out = true;
  } else {
    if (status->code) result.exit_code = static_cast<std::uint32_t>(*status->code);
    // A status command has no business leaving processes behind; they would
    // hold its pipes open. The group outlives its leader only through them.
    j8::process::kill_tree(child.pid(), SIGKILL);
  }
  // The child is gone; its pipes close as soon as nothing else holds them.
  // Whatever still holds them gets a second, then the readers stop.
  auto deadline = std::max(Clock::now(), start + spec.timeout) + std::chrono::seconds(1);
  give_up.store(deadline.time_since_epoch().count());
  out_reader.join();
  err_reader.join();
  result.out = j8::text::to_valid_utf8(out);
  result.err = j8::text::to_valid_utf8(err);
  result.elapsed = std::max(Clock::duration::zero(), Clock::now() - start);
  return result;
}

j8::process::Child spawn_agent_child(const RunSpec& spec, const std::vector<std::string>& also_remove) {
  auto o = options_for(spec, also_remove);
  o.in = j8::process::Stdio::Pipe;
  o.out = j8::process::Stdio::Pipe;
  o.err = j8::process::Stdio::Null;
  return j8::process::spawn(o);
}

void kill_process_tree(j8::process::Child& child) {
  if (child.reaped()) return;
  child.kill_group(SIGKILL);
  child.wait();
}

RunSpec codex_app_server_command(const std::filesystem::path& codex, std::chrono::nanoseconds timeout) {
  RunSpec s;
  s.program = codex;
  s.args = {"app-server", "-c", "analytics.enabled=false"};
  s.timeout = timeout;
  return s;
}

}  // namespace j8::agentkit
