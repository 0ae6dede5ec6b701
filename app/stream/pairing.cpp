/*
 * Carries out the pairing commands: pair, unpair, cancel and the two status questions. Each
 * command with a host checks the address through resolve_stream_host before it starts a program.
 * Pairing and unpairing then go through the j8 command line tool for a tailnet address and through
 * pair_direct or unpair_direct for a home-network one. Runs of both roads register a cancel signal
 * under a key in State::pairings, guarded by pairings_mutex, and stream_pair_cancel fires it.
 */
#include "app/stream/pairing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "app/core/args.hpp"
#include "app/stream/helpers.hpp"
#include "app/stream/hosts.hpp"
#include "app/stream/members.hpp"
#include "app/stream/state.hpp"
#include "app/stream/stream.hpp"
#include "base/async/own_strand.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/process/process.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Covers a whole run of the tool, for pairing and unpairing alike; a run that exceeds it is
// reported with "330 s".
constexpr auto kCliDeadline = std::chrono::seconds(330);

// Runs the viewer once and returns its first JSON object line with its exit code. A nonzero code
// is not an error here; callers judge it. timeout_text is read after a suspension, so it must
// outlive the run, as the literals passed below do.
asio::awaitable<ViewerAnswer> run_viewer_with(fs::path viewer, std::vector<std::string> args,
                                              std::optional<std::string> input, std::chrono::seconds deadline,
                                              std::string_view timeout_text) {
  std::vector<std::string> argv{viewer.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::CaptureOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  if (input) o.stdin_data = *input + "\n";
  process::CaptureResult r;
  try {
    r = co_await process::async_run_capture(std::move(argv), std::move(o));
  } catch (const process::SpawnError& e) {
    throw CommandError("spawn", e.what());
  }
  // Comes before the output is read, so that a run cut short reports the timeout and not
  // unreadable output.
  if (r.timed_out) throw CommandError("timeout", std::string(timeout_text));
  auto answer = first_json_object_line(text::to_valid_utf8(r.out));
  if (!answer) throw CommandError("failed", "the stream viewer printed nothing readable");
  co_return ViewerAnswer{std::move(*answer), r.status.code};
}

struct Common {
  std::string device;
  std::string host;
  std::optional<std::string> connect_id;
  fs::path config;
};

// Reads what it needs from call before the first suspension, and returns only when the device name
// and the host have passed their checks.
asio::awaitable<Common> common_start(std::shared_ptr<State> s, const Call& call) {
  Common c;
  c.device = arg_string(call, "device");
  c.host = arg_string(call, "ip");
  c.connect_id = arg_optional_string(call, "connectId");
  validate_machine_name(c.device);
  co_await resolve_stream_host(*s, c.host, c.connect_id);
  c.config = viewer_config_dir(*s);
  co_return c;
}

}  // namespace

asio::awaitable<ViewerAnswer> run_viewer(fs::path viewer, std::vector<std::string> args, std::chrono::seconds deadline) {
  return run_viewer_with(std::move(viewer), std::move(args), std::nullopt, deadline,
                         "the stream viewer did not answer in time");
}

asio::awaitable<ViewerAnswer> run_viewer_pair(fs::path viewer, std::vector<std::string> args, std::string input,
                                              std::chrono::seconds deadline) {
  return run_viewer_with(std::move(viewer), std::move(args), std::move(input), deadline,
                         "the stream viewer did not finish in time");
}

OneShotReceiver register_pairing(State& s, const std::string& key) {
  auto [tx, rx] = one_shot();
  OneShotSender older;
  {
    std::lock_guard lock(s.pairings_mutex);
    // For a new key, operator[] first makes an empty sender, so older stays empty. Otherwise the
    // newer run takes the key over from the one before.
    older = std::exchange(s.pairings[key], std::move(tx));
  }
  return std::move(rx);  // the older run's signal drops here, outside the lock
}

void remove_pairing(State& s, const std::string& key, const OneShotReceiver& mine) {
  // Declared before the lock, so it is destroyed after the lock is released, and dropping the
  // signal cannot run under the mutex.
  OneShotSender gone;
  std::lock_guard lock(s.pairings_mutex);
  auto it = s.pairings.find(key);
  // A run whose key was taken over still gets here when it ends; without pairs_with it would erase
  // its successor's entry, which could then no longer be cancelled.
  if (it != s.pairings.end() && it->second.pairs_with(mine)) {
    gone = std::move(it->second);
    s.pairings.erase(it);
  }
}

bool cancel_pairing(State& s, const std::string& key) {
  OneShotSender tx;
  {
    std::lock_guard lock(s.pairings_mutex);
    auto it = s.pairings.find(key);
    if (it == s.pairings.end()) return false;
    tx = std::move(it->second);
    s.pairings.erase(it);
  }
  // The entry is already gone and the lock released, so a second cancel for the same key finds
  // nothing and returns false.
  return tx.fire();
}

bool stream_pair_cancel(State& s, std::string_view device) {
  if (!is_machine_name(device)) return false;
  // Both results are computed before the ||, so a hit on the pairing does not skip the unpairing.
  bool a = cancel_pairing(s, "pair:" + std::string(device));
  bool b = cancel_pairing(s, "unpair:" + std::string(device));
  return a || b;
}

// Scales a 32-bit random number to 0 to 9999 by taking the upper half of r * 10000. For r = 2^24
// the upper half is 39 and the PIN is "0039".
std::string make_pin() {
  for (;;) {
    auto bytes = crypto::random_array<4>();
    std::uint32_t r = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                      std::uint32_t(bytes[3]) << 24;
    std::uint64_t p = std::uint64_t(r) * 10000;
    // Some PINs would otherwise come up slightly more often. The bound is 10000 * 2^18 - 1, which
    // leaves each PIN exactly 2^18 values of r; about 61% of draws pass, and the others are drawn
    // again.
    if (static_cast<std::uint32_t>(p) > 2'621'439'999u) continue;
    char out[5];
    std::snprintf(out, sizeof out, "%04u", static_cast<unsigned>(p >> 32));
    return out;
  }
}

std::string new_pair_attempt_id() { return crypto::hex_encode(crypto::random_array<16>()); }

asio::awaitable<PairReply> run_cli_pairing(std::shared_ptr<State> s, std::vector<std::string> args, std::string key,
                                           std::chrono::seconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto program = s->j8_program();
  if (!program) {
    throw CommandError("not_found",
                       "the j8 command line tool is not bundled with this build and is not installed on this machine.");
  }
  std::vector<std::string> argv{program->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::CaptureOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  // Hands the tool the viewer that the app itself found; when there is none, the variable is not
  // changed.
  if (auto viewer = find_stream_viewer(*s)) o.env_changes["J8_STREAM_VIEW"] = viewer->string();
  OneShotReceiver cancel = register_pairing(*s, key);
  // The same race as raced in pair_direct.cpp: settled holds a failed start as a result, so that
  // it ends the race instead of leaving it to wait for a cancel.
  auto run = settled(process::async_run_capture(std::move(argv), std::move(o)));
  auto won = co_await async::on_own_strand(std::move(run) || cancel.wait());
  remove_pairing(*s, key, cancel);
  if (won.index() == 1) co_return cancelled_reply();
  process::CaptureResult r;
  try {
    r = std::get<0>(won).take();
  } catch (const process::SpawnError& e) {
    throw CommandError("spawn", e.what());
  }
  if (r.timed_out) throw CommandError("timeout", "the pairing did not finish in " + std::to_string(deadline.count()) + " s");
  // The exit code is not tested here; cli_reply gets it together with both outputs.
  co_return cli_reply(r.out, r.err, r.status.code);
}

asio::awaitable<json::value> stream_is_paired(std::shared_ptr<State> s, const Call& call) {
  std::string host = arg_string(call, "ip");
  co_await resolve_stream_host(*s, host, arg_optional_string(call, "connectId"));
  fs::path d = viewer_config_dir(*s);
  std::error_code ec;
  // Without the host's certificate or this computer's own, the answer is false and no viewer is
  // started. A file error lands in ec and also counts as false.
  if (!fs::is_regular_file(d / "hosts" / (host + ".pem"), ec)) co_return false;
  if (!fs::is_regular_file(d / "client.pem", ec)) co_return false;
  fs::path viewer = viewer_program(*s);
  process::CaptureOptions o;
  o.timeout = std::chrono::seconds(12);
  std::vector<std::string> argv{viewer.string(), "--host", host, "--config-dir", d.string(), "--list-apps"};
  process::CaptureResult r;
  try {
    r = co_await process::async_run_capture(std::move(argv), std::move(o));
  } catch (const std::exception& e) {
    throw CommandError("spawn", e.what());
  }
  // The files alone do not prove a pairing, so the host must also let the viewer list its apps
  // within 12 s. A timeout gives false, not an error.
  co_return !r.timed_out && r.status.code == 0;
}

asio::awaitable<json::value> stream_pair_status(std::shared_ptr<State> s, const Call& call) {
  std::string host = arg_string(call, "ip");
  co_await resolve_stream_host(*s, host, arg_optional_string(call, "connectId"));
  fs::path viewer = viewer_program(*s);
  fs::path d = viewer_config_dir(*s);
  std::vector<std::string> argv1{"identity", "--no-create", "--config-dir", d.string()};
  ViewerAnswer id = co_await run_viewer(viewer, argv1,
                                        std::chrono::seconds(20));
  // A missing "exists" counts as no identity here, the opposite of unpair_steps, so the host is
  // asked only when an identity is certain.
  bool identity = is_true(id.answer, "exists");
  auto name = text_member(id.answer, "name");
  auto fingerprint = text_member(id.answer, "fingerprint");
  if (fingerprint) fingerprint = std::string(text::first_chars(*fingerprint, 12));
  json::object out{{"identity", identity}, {"name", or_null(name)}, {"fingerprint", or_null(fingerprint)}};
  // Without an identity the host is not asked. The same members are still set, so the caller gets
  // one shape of answer in both cases.
  if (!identity) {
    out["reachable"] = false;
    out["paired"] = false;
    out["detail"] = nullptr;
    co_return out;
  }
  std::vector<std::string> argv2{"status", "--host", host, "--config-dir", d.string()};
  ViewerAnswer st = co_await run_viewer(viewer, argv2,
                                        std::chrono::seconds(40));
  auto detail = text_member(st.answer, "detail");
  if (detail) detail = std::string(text::first_chars(*detail, 200));
  out["reachable"] = is_true(st.answer, "reachable");
  out["paired"] = is_true(st.answer, "paired");
  out["detail"] = or_null(detail);
  co_return out;
}

asio::awaitable<json::value> stream_pair(std::shared_ptr<State> s, const Call& call) {
  bool force = arg_optional_bool(call, "force").value_or(false);
  Common c = co_await common_start(s, call);
  if (is_tailnet_ip(c.host)) {
    std::vector<std::string> args{"stream", "pair", c.device, "--config-dir", c.config.string(), "--json"};
    if (force) args.push_back("--force");
    co_return to_json(co_await run_cli_pairing(s, std::move(args), "pair:" + c.device, kCliDeadline));
  }
  // The connect id is not empty here: resolve_stream_host refuses an address outside the tailnet
  // that comes without one, so the "" is never used.
  co_return to_json(co_await pair_direct(s, c.device, c.host, c.connect_id.value_or(""), force, c.config));
}

// Chooses the road as stream_pair does, but under the "unpair:" key and without a force option.
asio::awaitable<json::value> stream_unpair(std::shared_ptr<State> s, const Call& call) {
  Common c = co_await common_start(s, call);
  if (is_tailnet_ip(c.host)) {
    std::vector<std::string> args{"stream", "unpair", c.device, "--config-dir", c.config.string(), "--json"};
    co_return to_json(co_await run_cli_pairing(s, std::move(args), "unpair:" + c.device, kCliDeadline));
  }
  co_return to_json(co_await unpair_direct(s, c.device, c.host, c.connect_id.value_or(""), c.config));
}

}  // namespace j8::app::stream
