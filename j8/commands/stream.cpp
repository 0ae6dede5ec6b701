// `j8 stream`: watch another device's desktop in the stream viewer, pair
// and unpair this machine's viewer with a device's streaming host, list its
// paired clients and displays, and keep the host's admin password in the
// keystore. Every request goes to the device's daemon, never to the host;
// this machine's side of a pairing is the viewer's, run one step at a time.
#include "j8/commands/media_commands.hpp"
#include "j8/commands/stream_commands.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/keystore_rename.hpp"
#include "platform/keystore.hpp"
#include "platform/tailscale.hpp"
#include "j8/client/routing.hpp"

namespace j8::commands {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using client::DaemonClient;

// Flushes after each line, so progress text such as the pairing notice shows before the long wait
// that follows it, even when stdout is a pipe.
void out_line(std::string_view s) {
  std::cout << s << '\n';
  std::cout.flush();
}

// Returns an empty string when `v` is not an object, the key is missing or the member is not a
// string. Callers can therefore pass a null viewer answer straight in, but cannot tell "absent"
// from "empty".
std::string str_member(const bj::value& v, std::string_view k) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(k) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}
// True only for a literal JSON `true`. This is not the opposite of is_false: a missing key, a null
// answer or the string "true" gives false from both, so the choice between the two decides how an
// absent field is treated.
bool is_true(const bj::value& v, std::string_view k) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(k) : nullptr;
  return m && *m == bj::value(true);
}
bool is_false(const bj::value& v, std::string_view k) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(k) : nullptr;
  return m && *m == bj::value(false);
}

// ---- the viewer ----

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// An empty path means HOME is unset or empty. Callers test for that before appending to it, since
// joining onto an empty path would give one relative to the working directory.
fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path();
}

struct ViewerAnswer {
  bj::value answer;  // null when the viewer printed no JSON object line
  std::uint32_t exit_code = 0;
};

// The last line of `text` that is a JSON object.
bj::value last_json_object_line(std::string_view text) {
  // Each line that parses as an object replaces the one before, so log text around the answer does
  // no harm: for `starting`, `{"paired":true}`, `bye` the result is the middle line. Blank lines
  // and other JSON values are passed over, and null comes back when no object was found.
  bj::value found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    boost::system::error_code ec;
    auto v = bj::parse(line, ec);
    if (!ec && v.is_object()) found = std::move(v);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return found;
}

}  // namespace

// Returns the first hit in a fixed order: J8_STREAM_VIEW, places beside this executable, the
// per-user install directories, then PATH. A J8_STREAM_VIEW that does not name a regular file is
// passed over without a message, and the search goes on.
fs::path locate_stream_viewer() {
  if (const char* env = std::getenv("J8_STREAM_VIEW"); env && regular_file(env)) return env;
  std::vector<fs::path> dirs;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto d = exe.parent_path();
    // For an executable at /opt/j8/bin/j8 this looks in /opt/j8/bin, /opt/j8/bin/j8-stream,
    // /opt/j8/bin/stream-view and /opt/j8/Helpers/j8-stream. If the link cannot be read, these
    // places are skipped.
    dirs = {d, d / "j8-stream", d / "stream-view", d.parent_path() / "Helpers/j8-stream"};
  }
  if (auto h = home_dir(); !h.empty()) {
    dirs.push_back(h / ".local/opt/j8-stream-view");
    dirs.push_back(h / ".local/bin");
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view p(path);
    while (true) {
      auto colon = p.find(':');
      // Empty PATH entries are dropped, so `/a::/b` searches /a and /b but not the working
      // directory, which a shell would take the empty entry to mean.
      if (!p.substr(0, colon).empty()) dirs.emplace_back(std::string(p.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      p.remove_prefix(colon + 1);
    }
  }
  for (const auto& d : dirs) {
    if (regular_file(d / "j8-stream-view")) return d / "j8-stream-view";
  }
  throw j8::Error(
      "the J8 viewer (j8-stream-view) is not installed on this machine; it ships inside R8.ara (set J8_STREAM_VIEW if "
      "it is somewhere unusual)");
}

// The directory is passed to each viewer step and to the viewer itself; they must all get the same
// one, or the viewer would look for its identity and pairings in a different place. A relative
// XDG_CONFIG_HOME is ignored, and only without HOME does the result become relative to the working
// directory.
fs::path stream_view_config_dir() {
  if (const char* env = std::getenv("J8_STREAM_VIEW_CONFIG"); env && *env) return env;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "j8/stream-view";
  if (auto h = home_dir(); !h.empty()) return h / ".config" / "j8/stream-view";
  return "j8/stream-view";
}

// 16 random bytes become 32 hex digits. ensure_stream_pairing uses this as the id that ties the
// viewer's pairing request, the daemon's request and the prompt on the device together.
std::string random_token_text() {
  auto b = crypto::random_array<16>();
  return crypto::hex_encode(crypto::ByteView(b.data(), b.size()));
}

// Zero padding keeps the PIN at four digits: n = 1230042 gives 42 after the modulo and "0042" as
// text. It must stay a string from here on, because a number would lose the leading zeros.
std::string random_pin() {
  auto b = crypto::random_array<4>();
  std::uint32_t n = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  return fmt::format("{:04}", n % 10000);
}

namespace {

// Runs the viewer once, captures its output and reduces it to the last JSON object plus the exit
// code. A nonzero exit is not an error here: callers check `exit_code` or the fields they need.
// `program` is held by reference across the suspension, so it must outlive the awaited call.
asio::awaitable<ViewerAnswer> run_viewer_step(const fs::path& program, std::vector<std::string> args,
                                              std::optional<std::string> input, std::chrono::seconds limit) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::CaptureOptions o;
  // The newline ends the last stdin line, so callers pass their input without one.
  if (input) o.stdin_data = *input + "\n";
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  process::CaptureResult r;
  try {
    auto running = process::async_run_capture(std::move(argv), std::move(o));
    r = co_await std::move(running);
  } catch (const process::SpawnError&) {
    // Only a failure to start gets this context; other exceptions from the capture pass through as
    // they are.
    throw_with_context("starting " + program.string());
  }
  if (r.timed_out) throw j8::Error(fmt::format("the J8 viewer did not finish in {} s", limit.count()));
  ViewerAnswer a;
  a.answer = last_json_object_line(r.out);
  // A viewer that ended without an exit code gives -1, stored as 4294967295. Being nonzero, it
  // fails the callers' `exit_code != 0` tests.
  a.exit_code = static_cast<std::uint32_t>(r.status.code.value_or(-1));
  co_return a;
}

std::vector<std::string> with_config(std::vector<std::string> args, const fs::path& config) {
  args.push_back("--config-dir");
  args.push_back(config.string());
  return args;
}

// Turns the viewer's `error` code into a sentence that tells the user what to do. Other codes, and
// a null answer, fall through to the last line, where `message` may be empty.
std::string explain_stream_error(const bj::value& answer, std::string_view device) {
  std::string code = str_member(answer, "error"), message = str_member(answer, "message");
  if (code == "busy")
    return fmt::format("the V8 Edavid ariz on {} is already pairing another client; wait a minute and try again", device);
  if (code == "unreachable") return fmt::format("cannot reach the V8 Edavid ariz on {} from here ({})", device, message);
  if (code == "wrong_pin") return fmt::format("{} got a different PIN than the viewer (wrong PIN); try again", device);
  return "pairing failed: " + message;
}

// Gate run before pairing and before watching. `installed` and `running` must be literally true,
// so an empty status stops at the first check. The last two checks reject only an explicit false,
// so a status that leaves those fields out passes them. The order matters for the message: the
// most basic problem is named first.
void check_stream_host_ready(const bj::value& status, std::string_view device) {
  if (!is_true(status, "installed"))
    throw j8::Error(fmt::format("{} does not have the V8 Edavid ariz installed; install J8 Dirure on it first", device));
  if (!is_true(status, "running"))
    throw j8::Error(fmt::format("The V8 Edavid ariz is installed on {} but not running", device));
  if (is_false(status, "min_version_ok"))
    throw j8::Error(fmt::format(
        "The V8 Edavid ariz on {} is older than 2026.914, which has a known critical security hole; update it first", device));
  if (is_false(status, "bound_to_tailnet"))
    throw j8::Error(fmt::format(
        "The V8 Edavid ariz on {} is listening on more than the private network; refusing to continue until that is fixed",
        device));
}

// Tells the user whether the box on the device's screen belongs to this attempt. Yes is advised
// only when code, device and client id are all present and both the id and the name are ours;
// otherwise another client's pairing could be approved by mistake. A null prompt lands in the
// warning, with the device shown as "?".
std::string pairing_prompt_advice(std::string_view host, const bj::value& prompt, std::string_view client_id,
                                  std::string_view name) {
  const auto* o = prompt.if_object();
  auto text = [&](std::string_view k) -> std::optional<std::string> {
    const auto* v = o ? o->if_contains(k) : nullptr;
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
  };
  auto code = text("code"), device = text("device"), id = text("client_id");
  if (code && device && id && *id == client_id && *device == name)
    return fmt::format("On {}, click Yes only if the box on its screen shows code {}.", host, *code);
  return fmt::format("On {} a pairing box is showing that does not match this attempt (device {}). Do NOT click Yes.", host,
                     text::debug_quoted(device.value_or("?")));
}

// The pairing request to the device, with its prompt shown once meanwhile.
asio::awaitable<bj::value> stream_pair(const DaemonClient& c, std::string pin, std::string name,
                                       std::optional<std::string> client_id) {
  bj::object body{{"pin", pin}, {"name", name}};
  if (client_id) body["client_id"] = *client_id;
  // Must be longer than the approval wait, because the daemon's answer can take as long as the
  // owner takes to decide.
  auto limit = std::chrono::duration_cast<client::Limit>(client::client_approval_wait() + 90s);
  // The request's failure ends the race too: `||` waits for a success, and
  // the prompt side never ends by itself.
  std::exception_ptr failed;
  // Both coroutines are named lambdas because their bodies reach the captures through the closure
  // object, which has to live until the race below is over. `body` is moved out, so this one can
  // run only once.
  auto pairing = [&]() -> asio::awaitable<bj::value> {
    try {
      co_return co_await c.send_json("POST", "/v1/stream/pair", std::move(body), limit);
    } catch (...) {
      failed = std::current_exception();
    }
    co_return bj::value();
  };
  auto prompt = [&]() -> asio::awaitable<void> {
    // Without an attempt id there is no prompt to ask about, so this side just waits. It also
    // guards the `*client_id` uses further down, which are never reached with an empty optional.
    if (!client_id) co_await async::until_cancelled();
    while (true) {
      // The sleep sits outside the try on purpose: an exception from it leaves the loop, while a
      // failed prompt request is swallowed and repeated a second later.
      co_await async::sleep_for(1s);
      try {
        auto asking = c.get_json("/v1/stream/pair-prompt", client::Query{{"client_id", *client_id}}, 10s);
        bj::value a = co_await std::move(asking);
        const auto* o = a.if_object();
        const auto* p = o ? o->if_contains("prompt") : nullptr;
        err_line(pairing_prompt_advice(c.name, p ? *p : bj::value(), *client_id, name));
        // The first answer that arrives ends the polling, so the advice is printed at most once
        // per call.
        break;
      } catch (const std::exception&) {
      }
    }
    co_await async::until_cancelled();
  };
  // `||` cancels the other side once one completes normally. Here that is the pairing side, which
  // completes even on failure because it stores its exception; the error is rethrown below.
  auto r = co_await (pairing() || prompt());
  if (failed) std::rethrow_exception(failed);
  co_return std::move(std::get<0>(r));
}

// A failure of the request itself (no answer from the device, a broken
// connection) gets one more try 0.8 s later; a refusal is final.
asio::awaitable<void> stream_pair_retried(const DaemonClient& c, const std::string& pin, const std::string& name,
                                          const std::optional<std::string>& attempt) {
  try {
    // The retry sends the same PIN and attempt id, since the viewer, already running with them,
    // would not match new ones.
    co_await stream_pair(c, pin, name, attempt);
    co_return;
  } catch (const client::ApiFailure&) {
    // Listed first so that the daemon's own refusal is not caught by the general handler below,
    // which would send the request again.
    throw;
  } catch (const boost::system::system_error& e) {
    // An aborted operation means this coroutine was cancelled, usually because the viewer half
    // decided the pairing. Retrying would keep a dropped request going.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  // The retry stands after the try block because C++ does not allow `co_await` inside a catch
  // handler. Its own failure goes straight to the caller.
  co_await async::sleep_for(800ms);
  co_await stream_pair(c, pin, name, attempt);
}

// `name` is the name in the viewer's identity, which is also the one sent to the host. It can
// differ from the device argument the user typed.
struct PairingOutcome {
  std::string name;
  bool already_paired = false;
};

// Everything one pairing needs, filled in by pair_command and watch_command. `device` is what the
// user typed and is used in messages; `address` is what the viewer connects to. `quiet` is set for
// JSON output, where progress text on stdout would spoil the single result object.
struct PairTarget {
  std::string device;
  std::string address;
  DaemonClient daemon;
  fs::path viewer, config;
  std::optional<std::string> requested_name;
  bool force = false, quiet = false;
};

// Pairs only when needed: read the identity, ask for the current status, run the viewer and the
// daemon request side by side, then ask for the status again. `t` is held by reference throughout,
// so the caller keeps it alive until this returns.
asio::awaitable<PairingOutcome> ensure_stream_pairing(const PairTarget& t) {
  std::vector<std::string> id_args = with_config({"identity"}, t.config);
  if (t.requested_name) id_args.insert(id_args.end(), {"--name", *t.requested_name});
  auto identity = co_await run_viewer_step(t.viewer, id_args, std::nullopt, 30s);
  if (identity.exit_code != 0)
    throw j8::Error("cannot prepare this machine's stream identity: " + str_member(identity.answer, "message"));
  std::string name = str_member(identity.answer, "name");
  auto status_args = with_config({"status", "--host", t.address}, t.config);
  auto status = co_await run_viewer_step(t.viewer, status_args, std::nullopt, 40s);
  // Tested before `reachable`, so an existing pairing is accepted without asking whether the host
  // answers. With `force` set, the whole exchange runs again.
  if (is_true(status.answer, "paired") && !t.force) {
    if (!t.quiet) out_line(fmt::format("Already paired with {} (as {}).", t.device, name));
    co_return PairingOutcome{name, true};
  }
  // The exit code of the status step is not consulted. A viewer that printed no answer also ends
  // up here, since a null answer has no true `reachable`.
  if (!is_true(status.answer, "reachable"))
    throw j8::Error(fmt::format(
        "cannot reach the V8 Edavid ariz on {} ({}) from here; is it running and is the tailnet path up?", t.device, t.address));
  if (!t.quiet)
    out_line(fmt::format("Pairing with {} as {}: the host's owner will be asked to approve (no PIN to type)...", t.device, name));
  std::string pin = random_pin();
  std::optional<std::string> attempt;
  // Presence of a true `pair_attempt_id` in the identity answer is how the viewer says it
  // understands `--attempt-id`. Without it `attempt` stays empty, the argument is left out, and
  // the daemon request carries no client id.
  if (is_true(identity.answer, "pair_attempt_id")) {
    attempt = random_token_text();
  } else if (!t.quiet) {
    err_line("note: this J8 viewer is too old to name its pairing request; the host can only pair it while no other client is pairing");
  }
  // Capped at 15 minutes: an approval wait of 120 s gives 165 s, one of 1000 s gives 900 s. The
  // process limit further down is 20 s longer, so the viewer normally gives up first and can
  // report why.
  auto wait = std::min<std::chrono::seconds>(client::client_approval_wait() + 45s, 900s);
  // The dash makes the PIN come from stdin, which keeps it out of the process list. The attempt id
  // is passed the same way.
  std::vector<std::string> pair_args{"pair", "--host", t.address, "--pin", "-", "--wait", std::to_string(wait.count()),
                                     "--config-dir", t.config.string(), "--name", name};
  if (attempt) pair_args.insert(pair_args.end(), {"--attempt-id", "-"});
  if (t.force) pair_args.push_back("--force");
  // PIN first, attempt id second, one per line, in the order of the two dash arguments: "0042",
  // then 32 hex digits. run_viewer_step adds the final newline.
  std::string input = attempt ? pin + "\n" + *attempt : pin;
  // Both halves at once; each returns when it decides the pairing (its own
  // failure, or the last success), which drops the other.
  bool viewer_done = false, daemon_done = false;
  std::exception_ptr viewer_error, daemon_error;
  // A half stores its exception and returns normally, because `||` would treat a thrown one as a
  // reason to go on waiting for the other side. That way one failure ends the race at once.
  auto viewer_half = [&]() -> asio::awaitable<void> {
    try {
      auto r = co_await run_viewer_step(t.viewer, pair_args, input, wait + 20s);
      if (r.exit_code != 0) throw j8::Error(explain_stream_error(r.answer, t.device));
    } catch (...) {
      viewer_error = std::current_exception();
      co_return;
    }
    viewer_done = true;
    // A half that succeeds first must not return yet, as that would cancel the other before it
    // finished. If the viewer is done and the daemon is not, this parks; the daemon half then sees
    // `viewer_done`, returns, and its return cancels the parked one.
    if (!daemon_done) co_await async::until_cancelled();
  };
  auto daemon_half = [&]() -> asio::awaitable<void> {
    try {
      // Gives the viewer a head start, so that its pairing request can be at the host before the
      // daemon is told the PIN.
      co_await async::sleep_for(800ms);
      co_await stream_pair_retried(t.daemon, pin, name, attempt);
    } catch (...) {
      daemon_error = std::current_exception();
      co_return;
    }
    daemon_done = true;
    if (!viewer_done) co_await async::until_cancelled();
  };
  co_await (viewer_half() || daemon_half());
  if (viewer_error) std::rethrow_exception(viewer_error);
  if (daemon_error) {
    // The stored exception is rethrown so that there is a current one for the context to attach
    // to. `viewer_done` picks the wording: either only the daemon's side failed, or the pairing
    // was not accepted at all.
    try {
      std::rethrow_exception(daemon_error);
    } catch (...) {
      throw_with_context(viewer_done ? fmt::format("the viewer finished but {} reported an error", t.device)
                                     : fmt::format("{} did not accept the pairing", t.device));
    }
  }
  // Success of both halves is not taken as proof: the same status question as before must now say
  // `paired`.
  auto check = co_await run_viewer_step(t.viewer, status_args, std::nullopt, 40s);
  if (!is_true(check.answer, "paired"))
    throw j8::Error(fmt::format("pairing finished but {} does not list this machine as paired", t.device));
  if (!t.quiet) out_line(fmt::format("Paired with {}.", t.device));
  co_return PairingOutcome{name, false};
}

// The daemon's error code among the failure's causes, else "failed".
std::string first_api_code(std::exception_ptr e) {
  while (e) {
    try {
      std::rethrow_exception(e);
    } catch (const client::ApiFailure& f) {
      return f.code();
    } catch (const std::exception& x) {
      try {
        std::rethrow_if_nested(x);
      } catch (...) {
        e = std::current_exception();
        continue;
      }
    } catch (...) {
    }
    break;
  }
  return "failed";
}

// Ends a `--json` command with one error object on stdout and exit status 1. It exits from within
// the catch block, so the exception does not travel on and get reported a second time.
[[noreturn]] void json_failure(std::exception_ptr e) {
  bj::object o{{"ok", false}, {"error", first_api_code(e)}, {"message", error_chain(e)}};
  out_line(json::write_compact(o));
  std::exit(1);
}

std::string pair_json(const std::string& device, bool already, const std::string& name) {
  return json::write_compact(bj::object{{"ok", true}, {"device", device}, {"already_paired", already}, {"name", name}});
}
std::string unpair_json(const std::string& device, bool removed, bool forgot) {
  return json::write_compact(bj::object{{"ok", true}, {"device", device}, {"removed", removed}, {"forgot_local", forgot}});
}

asio::awaitable<DaemonClient> device_client(const std::string& device) {
  auto finding = DaemonClient::connect(device);
  co_return co_await std::move(finding);
}

// The host's readiness is checked through the daemon before the viewer is asked to do anything.
// The viewer is located first of all, so a machine without one fails before any network traffic.
asio::awaitable<void> pair_command(cli::PairArgs a) {
  try {
    auto viewer = locate_stream_viewer();
    auto config = a.config_dir ? *a.config_dir : stream_view_config_dir();
    auto c = co_await device_client(a.device);
    auto asking = c.get_json("/v1/stream/status", client::Query{}, 30s);
    bj::value status = co_await std::move(asking);
    check_stream_host_ready(status, c.name);
    PairTarget t{a.device, c.ip, c, viewer, config, a.name, a.force, a.json};
    auto outcome = co_await ensure_stream_pairing(t);
    if (a.json) out_line(pair_json(a.device, outcome.already_paired, outcome.name));
  } catch (...) {
    if (a.json) json_failure(std::current_exception());
    throw;
  }
}

// With neither `--uuid` nor `--name` this removes the machine's own pairing, and only then does it
// touch local state. With either of them it acts on some other client, and the local files stay as
// they are.
asio::awaitable<void> unpair_command(cli::UnpairArgs a) {
  bool removed = false, forgot = false;
  try {
    auto viewer = locate_stream_viewer();
    auto config = a.config_dir ? *a.config_dir : stream_view_config_dir();
    auto c = co_await device_client(a.device);
    std::optional<std::string> uuid = a.uuid, name = a.name;
    bool own = !a.uuid && !a.name;
    bool look = true;
    if (own) {
      // `--no-create` matters: a plain `identity` call, as used for pairing, could make a new
      // identity just to find out that there is nothing to remove.
      std::vector<std::string> id_args = with_config(std::vector<std::string>{"identity", "--no-create"}, config);
      auto id = co_await run_viewer_step(viewer, std::move(id_args), std::nullopt, 30s);
      const auto* o = id.answer.if_object();
      const auto* n = o ? o->if_contains("name") : nullptr;
      if (is_false(id.answer, "exists") || !n || !n->is_string()) {
        // Skips only the part that talks to the device. The local forget step further down still
        // runs, and with `--json` the result then says `removed` false.
        look = false;
        if (!a.json) out_line(fmt::format("This machine has no stream identity yet; nothing to remove on {}.", a.device));
      } else {
        name = std::string(n->get_string());
      }
    }
    if (look) {
      bj::value list;
      try {
        auto listing = c.get_json("/v1/stream/clients", client::Query{}, 30s);
        list = co_await std::move(listing);
      } catch (...) {
        throw_with_context(fmt::format("cannot list the stream clients on {}", a.device));
      }
      const auto* lo = list.if_object();
      const auto* arr = lo ? lo->if_contains("clients") : nullptr;
      // A missing or malformed `clients` member is treated as an empty list, which leads to
      // "nothing to remove" and not to an error.
      bj::array clients = arr && arr->is_array() ? arr->get_array() : bj::array{};
      std::optional<std::string> target;
      // A uuid wins over a name when both are given. The name is then only passed along with the
      // request, and filled in from the list entry if the user gave none.
      if (uuid) {
        for (const auto& e : clients) {
          if (str_member(e, "uuid") == *uuid && e.as_object().at("uuid").is_string()) {
            target = *uuid;
            if (!name) {
              const auto* n = e.as_object().if_contains("name");
              if (n && n->is_string()) name = std::string(n->get_string());
            }
            break;
          }
        }
      } else {
        // Names need not be unique, so all matches are collected before choosing. Two clients
        // named "laptop" stop the command with both uuids listed, because picking the first could
        // remove the wrong machine.
        std::vector<const bj::value*> named;
        for (const auto& e : clients) {
          const auto* o = e.if_object();
          const auto* n = o ? o->if_contains("name") : nullptr;
          if (n && n->is_string() && n->get_string() == *name) named.push_back(&e);
        }
        if (named.size() > 1) {
          std::string ids;
          for (const auto* e : named) ids += (ids.empty() ? "" : ", ") + str_member(*e, "uuid");
          throw j8::Error(fmt::format("{} has {} paired clients named {} ({}); remove the right one with --uuid", a.device,
                                      named.size(), *name, ids));
        }
        if (named.size() == 1) {
          const auto* u = named[0]->as_object().if_contains("uuid");
          if (u && u->is_string()) target = std::string(u->get_string());
        }
      }
      std::string what = name ? *name : uuid.value_or("");
      // Not finding the pairing is a normal outcome: `removed` stays false and the command goes on
      // to the local step.
      if (!target) {
        if (!a.json) out_line(fmt::format("{} has no pairing for {}; nothing to remove there.", a.device, what));
      } else {
        std::string path = "/v1/stream/clients/" + client::form_encode(*target);
        if (name && !name->empty()) path += "?name=" + client::form_encode(*name);
        try {
          // The limit includes the approval wait, since the removal may be held until the device's
          // owner has answered.
          auto removing = c.del(path, std::chrono::duration_cast<client::Limit>(client::client_approval_wait() + 30s));
          co_await std::move(removing);
        } catch (...) {
          throw_with_context(fmt::format("{} did not remove the pairing", a.device));
        }
        removed = true;
        if (!a.json) out_line(fmt::format("Removed the pairing {} from {}.", what, a.device));
      }
    }
    // Local state goes last. If the listing or the removal on the device throws, this is never
    // reached and the viewer keeps its pinned certificate, so the command can be run again.
    if (own && !a.keep_local) {
      std::vector<std::string> args{"forget", "--host", c.ip};
      if (a.forget_identity) args.push_back("--identity");
      auto r = co_await run_viewer_step(viewer, with_config(args, config), std::nullopt, 30s);
      if (r.exit_code != 0) throw j8::Error("cannot forget the pinned host certificate: " + str_member(r.answer, "message"));
      forgot = true;
      if (!a.json)
        out_line(fmt::format("Forgot {} locally{}.", a.device, a.forget_identity ? " (and deleted this machine's stream identity)" : ""));
    }
    if (a.json) out_line(unpair_json(a.device, removed, forgot));
  } catch (...) {
    if (a.json) json_failure(std::current_exception());
    throw;
  }
}

// A missing or non-array `clients` member reads the same as an empty list. An entry without a
// string uuid is still printed, with "?" in its place, so the count of lines matches the list.
asio::awaitable<void> clients_command(cli::ClientsArgs a) {
  auto c = co_await device_client(a.device);
  auto asking = c.get_json("/v1/stream/clients", client::Query{}, 30s);
  bj::value list = co_await std::move(asking);
  const auto* lo = list.if_object();
  const auto* arr = lo ? lo->if_contains("clients") : nullptr;
  if (!arr || !arr->is_array() || arr->get_array().empty()) {
    out_line(fmt::format("No clients are paired with {}.", a.device));
    co_return;
  }
  for (const auto& e : arr->get_array()) {
    const auto* o = e.if_object();
    const auto* u = o ? o->if_contains("uuid") : nullptr;
    std::string uuid = u && u->is_string() ? std::string(u->get_string()) : "?";
    out_line(fmt::format("{}  {}{}", uuid, str_member(e, "name"), is_false(e, "enabled") ? "  (disabled)" : ""));
  }
}

// One display as a text line, for example `-  2560x1440 @ 60 Hz  at 0,0  Main  (primary)`. The
// dash stands for a missing stream id, and a missing refresh rate drops the whole "@" part.
std::string display_line(const bj::value& d) {
  const auto* o = d.if_object();
  // Accepts the three number kinds Boost.JSON can hold, as a size may arrive as 1920 or 1920.0;
  // both print as 1920. Missing or non-numeric members print as 0.
  auto num = [&](std::string_view k) -> std::string {
    const auto* v = o ? o->if_contains(k) : nullptr;
    if (!v) return "0";
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    if (v->is_double()) return fmt::format("{:.0f}", v->get_double());
    return "0";
  };
  std::string sid = str_member(d, "stream_id");
  const auto* hz = o ? o->if_contains("refresh_hz") : nullptr;
  std::string rate = hz && hz->is_number() ? fmt::format(" @ {:.0f} Hz", hz->to_number<double>()) : std::string();
  return fmt::format("{}  {}x{}{}  at {},{}  {}{}", sid.empty() ? "-" : sid, num("w"), num("h"), rate, num("x"), num("y"),
                     str_member(d, "name"), is_true(d, "primary") ? "  (primary)" : "");
}

}  // namespace

// Tries stream id, then numeric id, then name, and finishes each pass over all displays before
// starting the next. With the query "2", a display whose stream id is "2" wins over an earlier one
// whose `id` is 2. The result points into `displays` and is valid only as long as that array; null
// means no match or a blank query.
const bj::value* find_display(const bj::array& displays, std::string_view query) {
  auto q = text::trim_white_space(query);
  if (q.empty()) return nullptr;
  for (const auto& d : displays) {
    if (str_member(d, "stream_id") == q && !q.empty()) return &d;
  }
  for (const auto& d : displays) {
    const auto* o = d.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    if (id && id->is_number() && (id->is_uint64() || id->is_int64()) && std::to_string(id->to_number<std::uint64_t>()) == q) return &d;
  }
  // Lowercases byte by byte, which is enough for ASCII names but is not a Unicode case fold.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& d : displays) {
    const auto* o = d.if_object();
    const auto* n = o ? o->if_contains("name") : nullptr;
    if (n && n->is_string() && lower(std::string(n->get_string())) == lower(std::string(q))) return &d;
  }
  return nullptr;
}

namespace {

asio::awaitable<void> displays_command(cli::DisplaysArgs a) {
  auto c = co_await device_client(a.device);
  auto asking = c.get_json("/v1/displays", client::Query{}, 45s);
  bj::value list = co_await std::move(asking);
  if (!list.is_array()) throw j8::Error("unexpected answer from GET /v1/displays");
  // A reference into `list`, which stays in the coroutine frame until the end, so the pointer from
  // find_display remains valid as well.
  const auto& arr = list.get_array();
  // `--find` is handled before plain `--json`, so the two together print only the matching display
  // as one object, not the whole array.
  if (a.find) {
    const auto* d = find_display(arr, *a.find);
    if (!d)
      throw j8::Error(fmt::format("{} has no display {} (see `j8 stream displays {}`)", a.device, text::debug_quoted(*a.find), a.device));
    out_line(a.json ? json::write_compact(*d) : display_line(*d));
    co_return;
  }
  // Comes before the empty check, so a script gets `[]` and not the sentence meant for people.
  if (a.json) {
    out_line(json::write_compact(list));
    co_return;
  }
  if (arr.empty()) {
    out_line(fmt::format("{}; reports no displays (nobody is logged in at its desktop).", a.device));
    co_return;
  }
  for (const auto& d : arr) out_line(display_line(d));
}

}  // namespace

// ---- host-secret ----

namespace {

constexpr const char* kService = "j8-stream-host";
// Service name of entries stored before the rename. Checking, deleting, setting and migrating all
// take it into account, so an entry under either name is found.
constexpr const char* kLegacy = "j8-stream-sunshine";
constexpr const char* kUser = "j8admin";

// The callbacks hold `ks` by reference, so the keystore must outlive the returned object. The
// callers below keep it in the same scope as the call that uses it.
client::KeystoreOps keystore_ops(platform::Keystore& ks) {
  return client::KeystoreOps{
      [&ks](const std::string& s, const std::string& u) { return ks.read(s, u); },
      [&ks](const std::string& s, const std::string& u, const std::string& secret) { ks.write(s, u, secret); },
      [&ks](const std::string& s, const std::string& u) { ks.remove(s, u); },
  };
}

std::unique_ptr<platform::Keystore> open_keystore() {
  try {
    return platform::system_keystore();
  } catch (...) {
    throw_with_context("opening the OS keystore");
  }
}

}  // namespace

// Runs one action on the stored password and returns normally on success; every failure, an
// unknown action included, is thrown. The password itself is never printed.
void stream_host_secret_command(const cli::HostSecretArgs& a) {
  if (a.action == "exists") {
    auto ks = open_keystore();
    if (ks->read(kService, kUser)) {
      out_line("stored (j8-stream-host)");
      return;
    }
    if (ks->read(kLegacy, kUser)) {
      out_line("stored (legacy j8-stream-sunshine; `j8 stream host-secret migrate` renames it)");
      return;
    }
    // Absence is reported as an error, so the outcome of `exists` can be told from success or
    // failure without reading the text.
    throw j8::Error("not stored");
  }
  if (a.action == "delete") {
    auto ks = open_keystore();
    // Both removals are attempted before any error is raised, so trouble with the current entry
    // does not leave the legacy one behind. If both fail, only the first error is reported.
    std::exception_ptr first, second;
    try {
      ks->remove(kService, kUser);
    } catch (...) {
      first = std::current_exception();
    }
    try {
      ks->remove(kLegacy, kUser);
    } catch (...) {
      second = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
    if (second) std::rethrow_exception(second);
    return;
  }
  if (a.action == "set") {
    std::string secret;
    if (a.file) {
      std::ifstream in(*a.file, std::ios::binary);
      if (!in) {
        // Thrown and caught on the spot so that the errno text becomes the cause under the
        // "reading ..." context.
        try {
          throw std::system_error(errno, std::generic_category());
        } catch (...) {
          throw_with_context("reading " + a.file->string());
        }
      }
      secret.assign(std::istreambuf_iterator<char>(in), {});
      // The file is used up by reading it: it is deleted before the length check, and a failed
      // delete raises no error.
      std::error_code ec;
      fs::remove(*a.file, ec);
    } else {
      secret.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    // Counted in bytes, after trailing line ends are stripped: `abcdefgh` followed by CR LF is 10
    // bytes of input and just passes with 8. Spaces are kept as part of the password.
    if (secret.size() < 8) throw j8::Error("the password must be at least 8 characters (read from stdin)");
    auto ks = open_keystore();
    auto ops = keystore_ops(*ks);
    // A returned warning means the new entry is stored and only the old one could not be removed.
    // The command therefore still prints "stored" and succeeds.
    if (auto warning = client::keystore_replace(ops, kLegacy, kService, kUser, secret))
      err_line(fmt::format("warning: stored, but the old keystore entry j8-stream-sunshine could not be removed ({}); run "
                           "`j8 stream host-secret migrate` later",
                           *warning));
    out_line("stored");
    return;
  }
  if (a.action == "migrate") {
    // `outcome` is empty exactly when `failed` is set. Keeping the exception back lets the status
    // line be written first, so whoever reads the output file gets a line even when the keystore
    // could not be opened.
    std::optional<client::RenameOutcome> outcome;
    std::exception_ptr failed;
    try {
      auto ks = open_keystore();
      outcome = client::keystore_rename(keystore_ops(*ks), kLegacy, kService, kUser);
    } catch (...) {
      failed = std::current_exception();
    }
    std::string line = !outcome ? "warn unreadable"
                                : fmt::format("{} {}", client::rename_kind_ok(outcome->kind) ? "ok" : "warn",
                                              client::rename_kind_name(outcome->kind));
    if (a.out) std::ofstream(*a.out, std::ios::trunc) << line << '\n';
    out_line(line);
    if (failed) std::rethrow_exception(failed);
    // Dereferencing is fine from here on, because an empty outcome has left through the rethrow
    // above. Having nothing to migrate counts as success and is settled before the general check
    // of the kind.
    if (outcome->kind == client::RenameKind::neither) {
      out_line("nothing stored under either name");
      return;
    }
    if (!client::rename_kind_ok(outcome->kind))
      throw j8::Error(fmt::format("the keystore entry was not renamed ({}): {}; the existing entry is untouched",
                                  client::rename_kind_name(outcome->kind), outcome->note.value_or("")));
    return;
  }
  throw j8::Error(fmt::format("unknown action {} (set | exists | migrate | delete)", text::debug_quoted(a.action)));
}

namespace {

// Checks come cheapest first: arguments, then the network path, then the host's status, then
// pairing, and only then is the viewer started and waited for. Any of them can throw, so no viewer
// window opens for a stream that cannot work.
asio::awaitable<void> watch_command(cli::StreamArgs a) {
  if (!a.device) throw j8::Error("which device? usage: j8 stream <device> | j8 stream pair|unpair|clients <device>");
  // The result is dropped; the call is here so that a mistyped quality fails before any network
  // traffic or approval prompt. stream_viewer_args parses the same text again later.
  parse_stream_quality(a.quality);
  // Never through a cloud relay: the path is read, and warmed once, first.
  auto reading = platform::tailscale_status();
  auto status_ts = co_await std::move(reading);
  // Points into `status_ts`, which must stay alive for as long as `node` is read.
  const auto* node = client::find_tailnet_node(status_ts, *a.device);
  if (!node) throw j8::Error(fmt::format("unknown device {}; see `j8 devices`", text::debug_quoted(*a.device)));
  auto kind = platform::peer_connection(*node);
  auto ip4 = node->ipv4();
  std::string short_name = node->short_name();
  if (kind == platform::TailnetConnection::relay || kind == platform::TailnetConnection::unknown) {
    if (ip4) {
      out_line(fmt::format("Opening a direct path to {} (currently {})...", short_name, platform::connection_name(kind)));
      auto warming = platform::tailscale_peer_warm(*ip4);
      // Without an answer from the warm-up `kind` keeps its earlier value, so a path that was
      // relayed before is still refused below. A device without an IPv4 address skips the warm-up
      // altogether.
      if (auto again = co_await std::move(warming)) kind = *again;
    }
    if (kind == platform::TailnetConnection::relay)
      throw j8::Error(fmt::format(
          "No direct connection to {}: only a cloud relay is available, even after trying for a few seconds to open a "
          "direct path. J8 never streams video through a cloud relay. Check that both machines allow UDP, or run a peer "
          "relay on one of your own machines.",
          short_name));
  }
  auto c = co_await device_client(*a.device);
  auto asking = c.get_json("/v1/stream/status", client::Query{}, 30s);
  bj::value status = co_await std::move(asking);
  check_stream_host_ready(status, c.name);
  auto viewer = locate_stream_viewer();
  auto config = stream_view_config_dir();
  PairTarget t{*a.device, c.ip, c, viewer, config, std::nullopt, false, false};
  co_await ensure_stream_pairing(t);
  auto args = stream_viewer_args(c.ip, a.app, a.quality, c.name, config);
  // Joined with plain spaces for reading only. The viewer is started from the argument vector, so
  // a label with a space in it stays one argument there.
  std::string joined;
  for (const auto& s : args) joined += " " + s;
  out_line(fmt::format("Connection: {} (never via a cloud relay). {}{}", platform::connection_name(kind), viewer.string(), joined));
  // Placed after the pairing step, so a dry run still checks the path and pairs if needed; it
  // leaves out only the launch.
  if (a.dry_run) co_return;
  process::SpawnOptions o;
  o.argv = {viewer.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = process::Stdio::Inherit;
  // The viewer stays in this command's process group, so Ctrl-C in the terminal reaches it too.
  o.own_process_group = false;
  process::Child child;
  try {
    child = process::spawn(o);
  } catch (...) {
    throw_with_context("starting the J8 viewer");
  }
  auto waiting = child.async_wait();
  auto st = co_await std::move(waiting);
  int code = st.code.value_or(-1);
  if (code == 0) co_return;
  // Viewed as unsigned so that codes with the top bit set print in hex: -1, also used when there
  // is no exit code, shows as 0xffffffff, while 3 shows as 3.
  std::uint32_t u = static_cast<std::uint32_t>(code);
  throw j8::Error(u & 0x80000000u ? fmt::format("the J8 viewer exited with exit code: 0x{:08x}", u)
                                  : fmt::format("the J8 viewer exited with exit code: {}", u));
}

}  // namespace

// Splits the text into a resolution and a frame rate, ignoring case and outer spaces. "1080p60"
// gives "1080" and "60", hence {"--1080", 60, 1920, 1080}; "4K60" gives "2160" and "60". Anything
// else throws with a message naming the part that is wrong.
StreamQuality parse_stream_quality(std::string_view text_in) {
  std::string t(text::trim_white_space(text_in));
  for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string res, rate;
  if (t.size() >= 2 && t.starts_with("4k")) {
    res = "2160";
    rate = t.substr(2);
  } else {
    auto p = t.find('p');
    if (p == std::string::npos)
      throw j8::Error(fmt::format("quality must look like 1080p60, 1440p120 or 4k60 (got {})", text::debug_quoted(t)));
    res = t.substr(0, p);
    rate = t.substr(p + 1);
  }
  std::string_view r = rate;
  // std::from_chars does not accept a plus sign, so one is removed by hand and "1080p+60" reads as
  // 60.
  if (r.starts_with('+')) r.remove_prefix(1);
  std::uint32_t fps = 0;
  auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), fps);
  // Comparing `end` with the end of the text rejects trailing characters, as in "1080p60fps". A
  // number too large for 32 bits is reported through `ec`.
  if (r.empty() || ec != std::errc() || end != r.data() + r.size())
    throw j8::Error(fmt::format("quality must end with a frame rate, like 1080p60 (got {})", text::debug_quoted(t)));
  if (fps < 10 || fps > 240) throw j8::Error("the frame rate must be between 10 and 240");
  if (res == "720") return {"--720", fps, 1280, 720};
  if (res == "1080") return {"--1080", fps, 1920, 1080};
  if (res == "1440") return {"--1440", fps, 2560, 1440};
  if (res == "2160") return {"--4K", fps, 3840, 2160};
  throw j8::Error(fmt::format("resolution must be 720, 1080, 1440, 2160 or 4k (got {})", text::debug_quoted(res)));
}

// Builds the arguments without the program name. The size is passed as width and height, so the
// resolution flag in StreamQuality is not used here. A bad `quality` throws from the parser.
std::vector<std::string> stream_viewer_args(std::string_view host, std::string_view app, std::string_view quality,
                                            std::string_view label, const fs::path& config) {
  auto q = parse_stream_quality(quality);
  return {"--host", std::string(host), "--app", std::string(app), "--width", std::to_string(q.width), "--height",
          std::to_string(q.height), "--fps", std::to_string(q.fps), "--window", "--label", std::string(label),
          "--config-dir", config.string()};
}

// Picks the handler; without a subcommand the arguments mean "watch". `cmd` is taken by value and
// lives in this coroutine's frame, so the parts moved out of it remain valid across suspensions.
asio::awaitable<void> stream_command(cli::StreamCmd cmd) {
  if (!cmd.command) co_return co_await watch_command(std::move(cmd.args));
  auto& sub = *cmd.command;
  if (auto* p = std::get_if<cli::PairArgs>(&sub)) co_return co_await pair_command(std::move(*p));
  if (auto* u = std::get_if<cli::UnpairArgs>(&sub)) co_return co_await unpair_command(std::move(*u));
  if (auto* c = std::get_if<cli::ClientsArgs>(&sub)) co_return co_await clients_command(std::move(*c));
  if (auto* d = std::get_if<cli::DisplaysArgs>(&sub)) co_return co_await displays_command(std::move(*d));
  // The last alternative needs no test, as std::get throws if the variant holds something else.
  // This handler is an ordinary function and blocks the thread while it reads stdin or the
  // keystore.
  stream_host_secret_command(std::get<cli::HostSecretArgs>(sub));
}

}  // namespace j8::commands
