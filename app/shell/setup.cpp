/*
 * Finds out whether the daemon runs for this account and carries out the set-up.
 * gather_setup_facts collects the facts by probing the port, asking systemd and looking for
 * programs; decide_setup_state turns them into one state and one action without any I/O.
 * setup_install acts on that decision after the person agrees, then gathers the facts again so
 * that its answer describes the result. File and process work that blocks goes through
 * run_blocking, away from the coroutine. One process-wide flag lets a single set-up run at a time.
 */
#include "app/shell/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/core/command.hpp"
#include "app/shell/cli.hpp"
#include "app/shell/texts.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "j8/client/http.hpp"
#include "platform/login_task.hpp"
#include "platform/tailscale.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::app::shell {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The task's unit and whether systemd runs it (blocking).
void query_daemon_task(SetupFacts& facts, const SetupPlaces& places) {
  std::error_code ec;
  // With an error_code, a path that cannot be examined reads as absent instead of throwing.
  facts.task_exists = stdfs::exists(platform::login_task_unit_path(), ec);
  if (facts.task_exists) {
    process::CaptureOptions o;
    o.timeout = 10s;
    try {
      auto r = process::run_capture(platform::systemctl_user({"is-active", std::string(platform::kLoginTaskUnit)}), o);
      std::string out = r.out;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      // Needs both a zero exit status and the exact word "active". A unit that is still
      // "activating" therefore counts as not running, as does a systemctl that cannot be started.
      facts.task_running = r.status.success() && out == "active";
    } catch (const std::exception&) {
      facts.task_running = false;
    }
  }
  facts.installed_found = find_installed_cli(places.home, places.expected_digest).has_value();
}

bool is_tailnet_v4(std::string_view ip) {
  unsigned a = 0, b = 0;
  char dot = 0;
  std::istringstream in{std::string(ip)};
  if (!(in >> a >> dot >> b) || dot != '.') return false;
  return a == 100 && b >= 64 && b <= 127;
}

json::object step(std::string_view name, bool ok, std::string detail) {
  return json::object{{"step", name}, {"ok", ok}, {"detail", std::move(detail)}};
}

}  // namespace

// Reads the file, lets `edit` work out the next text, and replaces the file by a rename, so a
// reader sees either the old text or the new one. If `edit` throws, nothing has been written yet.
bool update_json_file(const stdfs::path& path, const SettingsEdit& edit) {
  struct stat st {};
  // lstat examines the path itself; stat would follow the link and report its target.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw j8::Error(path.string() + " is a link; J8 Remote will not write through it");
  std::optional<std::string> current;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (in.bad()) throw j8::Error("cannot read " + path.string() + ": " + std::strerror(errno));
      current = text.str();
    } else if (errno != ENOENT) {
      throw j8::Error("cannot read " + path.string() + ": " + std::strerror(errno));
    }
  }
  std::string next = edit(current);
  // Text that is already as wanted is not rewritten, which is what makes a repeated set-up report
  // no change.
  if (current && *current == next) return false;
  stdfs::path temp = path;
  // The temporary file sits in the same folder because rename cannot cross file systems. The
  // process id keeps two processes from sharing one name.
  temp += ".new." + std::to_string(::getpid());
  std::error_code ec;
  stdfs::remove(temp, ec);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << next;
    // Flushed before the check, so that an error in writing buffered bytes shows up before the
    // rename puts the file in place.
    out.flush();
    if (!out) throw j8::Error(std::strerror(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    stdfs::remove(temp, ec);
    throw j8::Error(why);
  }
  return true;
}

// The two files are replaced one after the other, not as a unit: if connect.json is refused,
// config.json may already be changed. Both calls are made before the `||`, which would otherwise
// skip the second file once the first had changed.
bool write_direct_settings(const stdfs::path& data_dir) {
  std::error_code ec;
  stdfs::create_directories(data_dir.parent_path(), ec);
  if (auto e = ensure_plain_folder(data_dir)) throw j8::Error(*e);
  bool a = update_json_file(data_dir / "config.json", set_connect_only);
  bool b = update_json_file(data_dir / "connect.json", set_direct_mode);
  return a || b;
}

std::string_view state_word(DaemonSetupState s) {
  // Indexed by the enum's value, so the words must stay in the order of DaemonSetupState; a new
  // state needs its word at the same position.
  static constexpr std::string_view words[] = {"ready",    "needs_setup",    "stopped",       "needs_approval",
                                               "move_app", "other_app_owns", "older_service", "unsupported"};
  return words[static_cast<int>(s)];
}

std::string_view action_word(SetupAction a) {
  // Same rule as state_word: the order follows SetupAction.
  static constexpr std::string_view words[] = {"none", "install", "start", "open_login_items"};
  return words[static_cast<int>(a)];
}

// The first match wins, so the order is the rule. What answers on the port outranks what systemd
// says, and an installed program outranks the packed one. For example, no answer with a unit file
// present and a packed j8 gives stopped/start, not needs_setup/install.
SetupDecision decide_setup_state(const SetupFacts& f) {
  using K = DaemonProbe::Kind;
  if (f.probe.kind == K::ours)
    return {DaemonSetupState::ready, SetupAction::none,
            "J8 is running on this computer (version " + f.probe.info.version + ")."};
  if (f.probe.kind == K::other)
    return {DaemonSetupState::other_app_owns, SetupAction::none,
            "Something else is using J8's port on this computer, possibly J8 under another account. J8 Remote did "
            "not change anything."};
  if (f.task_running) return {DaemonSetupState::ready, SetupAction::none, "J8 is running on this computer."};
  if (f.task_exists || f.installed_found)
    return {DaemonSetupState::stopped, SetupAction::start, "J8 is installed on this computer but not running."};
  if (f.cli_in_app)
    return {DaemonSetupState::needs_setup, SetupAction::install, "J8 is not set up on this computer yet."};
  return {DaemonSetupState::unsupported, SetupAction::none,
          "This copy of J8 Remote does not include J8. Install the latest J8 Remote."};
}

// The page gets the same keys in every state; "daemon" is null unless the probe recognised J8's
// own answer.
json::object build_setup_status(const SetupFacts& f) {
  SetupDecision d = decide_setup_state(f);
  json::object o;
  o["os"] = f.os;
  o["state"] = state_word(d.state);
  o["action"] = action_word(d.action);
  o["message"] = d.message;
  o["owner"] = nullptr;
  if (f.probe.kind == DaemonProbe::Kind::ours) {
    o["daemon"] = json::object{{"version", f.probe.info.version},
                               {"hostname", f.probe.info.hostname},
                               {"os", f.probe.info.os},
                               {"kill_switch", f.probe.info.kill_switch}};
  } else {
    o["daemon"] = nullptr;
  }
  return o;
}

boost::asio::awaitable<DaemonProbe> probe_daemon_info(std::string host, std::uint16_t port, bool report_other) {
  client::HttpRequest r;
  r.method = "GET";
  r.ip = host;
  r.port = port;
  r.target = "/v1/info";
  r.limit = 2s;
  r.connect_limit = 2s;
  if (host == "127.0.0.1") {
    // A listener of another account is not ours to talk to: the gate would
    // refuse it, and the person is told something else holds the port.
    auto list = [port] { return platform::tcp_listeners(port); };
    // One listener with another user id is enough to stop before any request is sent. With no
    // listener at all the loop does nothing, and the exchange below decides.
    auto listeners = co_await async::run_blocking(std::move(list));
    for (const platform::SocketOwner& l : listeners) {
      if (l.uid != ::getuid()) co_return DaemonProbe{report_other ? DaemonProbe::Kind::other : DaemonProbe::Kind::no_answer, {}};
    }
    client::via_loopback_gate(r);
  }
  client::HttpAnswer a;
  try {
    a = co_await client::http_exchange(std::move(r));
  } catch (const std::exception&) {
    // A failed exchange is no_answer even with report_other set: "other" requires an answer that
    // is not J8's, or a foreign listener.
    co_return DaemonProbe{};
  }
  co_return read_daemon_info(a.status, a.body, report_other);
}

// `places` is taken by value, so the coroutine frame keeps it alive across each suspension and for
// the blocking query that refers to it.
boost::asio::awaitable<SetupFacts> gather_setup_facts(SetupPlaces places) {
  SetupFacts facts;
  std::string loopback = "127.0.0.1";
  facts.probe = co_await probe_daemon_info(std::move(loopback), places.port, true);
  // The tailnet address is tried just when loopback was silent. There report_other is false, so an
  // unrecognised answer stays no_answer and does not turn the state into other_app_owns.
  if (facts.probe.kind == DaemonProbe::Kind::no_answer && platform::tailscale_installed()) {
    std::string ip;
    try {
      ip = co_await platform::tailscale_ipv4();
    } catch (const std::exception&) {
    }
    if (is_tailnet_v4(ip)) facts.probe = co_await probe_daemon_info(ip, places.port, false);
  }
  facts.cli_in_app = bundled_cli_paths(places.resources).has_value();
  try {
    auto query = [&facts, &places] { query_daemon_task(facts, places); };
    co_await async::run_blocking(std::move(query));
  } catch (const std::exception&) {
    facts = SetupFacts{};
  }
  co_return facts;
}

namespace {

std::atomic<bool> setup_running{false};

// Holds the set-up flag for one scope. exchange tests and sets in one step, so of two callers
// arriving together exactly one sees false and gets `held`.
struct Claim {
  Claim() : held(!setup_running.exchange(true)) {}
  ~Claim() {
    // A refused claim must leave the flag alone; clearing it would let a third caller in while the
    // first still runs.
    if (held) setup_running.exchange(false);
  }
  bool held;
};

// Runs one step of j8; the step's detail on failure.
boost::asio::awaitable<std::optional<std::string>> run_step(const stdfs::path& program, std::vector<std::string> args,
                                                            std::chrono::seconds limit) {
  try {
    CliRun run = co_await run_cli(program, std::move(args), limit);
    if (run.ok) co_return std::nullopt;
    co_return summary_line(run.text);
  } catch (const CommandError& e) {
    co_return e.text();
  }
}

}  // namespace

// Throws for "busy" and "cancelled"; failures of the steps after the confirmation come back in
// "error" instead. The claim lives in the coroutine frame, so it is released on each way out,
// including a throw.
boost::asio::awaitable<json::value> setup_install(SetupPlaces places, Dialogs& dialogs) {
  Claim claim;
  if (!claim.held) throw CommandError("busy", "J8 setup is already running");
  SetupFacts facts = co_await gather_setup_facts(places);
  SetupDecision d = decide_setup_state(facts);
  json::array steps;
  std::optional<std::string> error;
  // Nothing to start or install, so nobody is asked. "ok" is true just for ready; unsupported or
  // other_app_owns gives false with a null error, and the status message explains it.
  if (d.action != SetupAction::install && d.action != SetupAction::start) {
    co_return json::object{{"ok", d.state == DaemonSetupState::ready},
                           {"status", build_setup_status(facts)},
                           {"steps", steps},
                           {"error", nullptr}};
  }
  Confirmation q;
  q.cancel_label = "Cancel";
  if (d.action == SetupAction::start) {
    q.title = "Start J8 on this computer";
    q.message = "J8 is installed on this computer but not running. J8 Remote will start it.";
    q.ok_label = "Start";
  } else {
    q.title = "Set up J8 on this computer";
    q.message =
        "J8 Remote will install J8 for your account and start it when you log in (a systemd user service named "
        "\"j8d.service\"). Nothing is downloaded. Your other computers reach it over your home network.";
    q.ok_label = "Set up";
  }
  // Comes before the first write, so a refusal leaves the computer as it was.
  if (!co_await dialogs.confirm(q)) throw CommandError("cancelled", "nothing was changed");

  // An empty name records the error without adding a step, for failures that belong to no step the
  // person sees.
  auto fail = [&](std::string_view name, std::string detail) {
    if (!name.empty()) steps.push_back(step(name, false, detail));
    error = std::move(detail);
  };
  // Runs once; `break` leaves it early, so that success and failure both reach the fresh status
  // check below.
  do {
    if (places.home.empty()) {
      fail("", "cannot find your home folder");
      break;
    }
    if (d.action == SetupAction::start) {
      // The digest is passed along so the search can tell which program may be run; the same
      // arguments were used when the facts were gathered.
      auto search = [&places] { return find_installed_cli(places.home, places.expected_digest); };
      auto installed = co_await async::run_blocking(std::move(search));
      if (!installed) {
        fail("", "cannot find the j8 that is installed here");
        break;
      }
      std::vector<std::string> args;
      args.push_back("service");
      args.push_back("install");
      if (auto e = co_await run_step(*installed, std::move(args), 120s)) {
        fail("start", *e);
        break;
      }
      steps.push_back(step("start", true, "J8 started"));
      break;
    }
    stdfs::path data;
    try {
      data = fs::data_dir();
    } catch (const std::exception&) {
      fail("", "cannot find the J8 settings folder");
      break;
    }
    try {
      // Runs before `j8 install`, so the settings are in place by then. A later failure does not
      // undo them, and a second run finds them unchanged.
      auto edit = [&data] { write_direct_settings(data); };
      co_await async::run_blocking(std::move(edit));
      steps.push_back(step("settings", true, "home network (Z8 Idadar)"));
    } catch (const std::exception& e) {
      fail("settings", e.what());
      break;
    }
    auto source = bundled_cli_paths(places.resources);
    if (!source) {
      fail("", "this copy of J8 Remote does not include J8");
      break;
    }
    // Starts out as the failure alternative: index 1 is the person's sentence, index 0 the staged
    // program.
    std::variant<StagedCli, std::string> unpacked = std::string("the unpacking stopped");
    try {
      auto unpack = [&] { return unpack_cli(*source, places.home, places.expected_digest); };
      unpacked = co_await async::run_blocking(std::move(unpack));
    } catch (const std::exception& e) {
      unpacked = std::string(e.what());
    }
    if (unpacked.index() == 1) {
      fail("unpack", std::get<1>(unpacked));
      break;
    }
    StagedCli staged = std::get<0>(unpacked);
    steps.push_back(step("unpack", true, "j8 " + staged.digest.substr(0, 12) + "..."));
    std::optional<std::string> version;
    try {
      // Its standard output alone: a test build adds a note on standard error.
      std::vector<std::string> argv;
      argv.push_back(staged.program.string());
      argv.push_back("--version");
      process::CaptureOptions o;
      o.timeout = 10s;
      // Running the staged program shows that it works on this computer, and its version is needed
      // by place_cli. A timeout, a failing exit or unreadable output leaves `version` empty.
      process::CaptureResult r = co_await process::async_run_capture(std::move(argv), o);
      if (!r.timed_out && r.status.success()) version = parse_cli_version(r.out);
    } catch (const std::exception&) {
    }
    if (!version) {
      std::error_code ec;
      // The program has not been placed yet, so the staging folder is removed here. The error_code
      // keeps a failed removal from hiding the real message.
      stdfs::remove_all(staged.folder, ec);
      fail("", "the j8 inside this app does not run on this computer");
      break;
    }
    std::variant<stdfs::path, std::string> placed = std::string("the placing stopped");
    try {
      auto place = [&] { return place_cli(staged, places.home, *version); };
      placed = co_await async::run_blocking(std::move(place));
    } catch (const std::exception& e) {
      placed = std::string(e.what());
    }
    if (placed.index() == 1) {
      fail("copy", std::get<1>(placed));
      break;
    }
    stdfs::path program = std::get<0>(placed);
    steps.push_back(step("copy", true, program.string()));
    steps.push_back(step("link", true, "left the j8 that is already on your PATH"));
    std::vector<std::string> install(1, "install");
    // Runs the placed program, not the staged one, so that what it sets up refers to the lasting
    // path.
    if (auto e = co_await run_step(program, std::move(install), 180s)) {
      fail("install", *e);
      break;
    }
    steps.push_back(step("install", true, "j8 install finished"));
  } while (false);

  // The earlier facts predate the steps, so they are gathered again, after a failure too.
  facts = co_await gather_setup_facts(places);
  // A freshly started daemon may need a moment before it listens. Up to 20 rounds of 500 ms give
  // it at least 10 seconds, plus the time the probes take. Waiting ends at the first answer of
  // either kind, and is skipped after a failed step.
  for (int i = 0; !error && facts.probe.kind == DaemonProbe::Kind::no_answer && i < 20; ++i) {
    co_await async::sleep_for(500ms);
    facts = co_await gather_setup_facts(places);
    if (facts.probe.kind == DaemonProbe::Kind::ours) break;
  }
  SetupDecision after = decide_setup_state(facts);
  json::value err = error ? json::value(*error) : json::value(nullptr);
  // "ok" follows the state just observed, not the list of steps; "error" carries the failed step's
  // text separately.
  co_return json::object{{"ok", after.state == DaemonSetupState::ready},
                         {"status", build_setup_status(facts)},
                         {"steps", steps},
                         {"error", err}};
}

}  // namespace j8::app::shell
