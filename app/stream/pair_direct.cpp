// The home-network roads of pairing and unpairing: the app itself hands the
// PIN to the host's daemon through the dial endpoint while the viewer pairs.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "app/stream/hosts.hpp"
#include "app/stream/members.hpp"
#include "app/stream/pairing.hpp"
#include "app/stream/state.hpp"
#include "app/stream/stream.hpp"
#include "base/async/own_strand.hpp"
#include "base/async/time.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The limits build on each other: the viewer is told to wait 150 + 45 = 195 s, its process may run
// 20 s longer, 215 s, and the host's request gets 150 + 90 = 240 s. Raising kApprovalWait moves
// all three.
constexpr int kApprovalWait = 150;
constexpr int kViewerWait = kApprovalWait + 45;
constexpr auto kPairRun = std::chrono::seconds(kViewerWait + 20);
constexpr auto kHostRequest = std::chrono::seconds(kApprovalWait + 90);
constexpr auto kPinDelay = std::chrono::milliseconds(800);

// A step's outcome that ends the road with this answer.
struct Decided {
  // Decided has no std::exception base, so handlers for CommandError or std::exception let it
  // pass. raced catches it and returns this reply.
  PairReply reply;
};

// Runs `a`; a CommandError becomes its answer through error_reply.
template <class T>
asio::awaitable<T> or_decided(asio::awaitable<T> a) {
  // The text is kept so that the Decided is thrown after the handler has ended. Exceptions other
  // than CommandError pass through unchanged.
  std::string failed;
  try {
    co_return co_await std::move(a);
  } catch (const CommandError& e) {
    failed = e.text();
  }
  throw Decided{error_reply(failed)};
}

asio::awaitable<void> verified(State& s, std::string host, std::string connect_id) {
  co_await verify_lan_host_address(s, std::move(host), std::move(connect_id));
}

asio::awaitable<void> send_pin_to_host(State& s, std::string connect_id, json::object body) {
  // Gives the viewer, which runs at the same time, a head start before the host receives the PIN.
  co_await async::sleep_for(kPinDelay);
  co_await or_decided(s.options.links.dial(connect_id, "POST", "/v1/stream/pair", json::value(std::move(body)),
                                           kHostRequest));
}

asio::awaitable<void> viewer_pair_run(fs::path viewer, std::vector<std::string> args, std::string input) {
  ViewerAnswer a = co_await or_decided(run_viewer_pair(viewer, std::move(args), std::move(input), kPairRun));
  // A nonzero exit is thrown rather than returned, because the && in pair_steps stops the other
  // half only on an exception.
  if (a.exit_code != 0) throw Decided{viewer_pair_failure(json::value(a.answer), a.exit_code)};
}

// Checks the address, the host's bind settings, this computer's identity and the present pairing
// before a PIN exists. Then it runs the viewer and the host's request together and asks for the
// status once more. Expected failures return as replies or leave as Decided.
asio::awaitable<PairReply> pair_steps(std::shared_ptr<State> s, std::string host, std::string connect_id, bool force,
                                      fs::path config, fs::path viewer) {
  using namespace asio::experimental::awaitable_operators;
  // The shared_ptr parameter lives in the coroutine's frame, so this reference stays valid across
  // the suspensions below.
  State& st = *s;
  co_await or_decided(verified(st, host, connect_id));
  try {
    co_await st.options.links.dial(connect_id, "GET", "/v1/info", std::nullopt, std::chrono::seconds(10));
    json::value status =
        co_await st.options.links.dial(connect_id, "GET", "/v1/stream/status", std::nullopt, std::chrono::seconds(8));
    const json::object* o = status.if_object();
    const json::value* mode = o ? o->if_contains("bind_mode") : nullptr;
    const json::value* address = o ? o->if_contains("bind_address") : nullptr;
    // The host must report "direct" mode on exactly the address that was verified. A member that
    // is missing or of another type counts as a mismatch, and the road ends before anything secret
    // is made.
    if (!(mode && mode->is_string() && mode->as_string() == "direct" && address && address->is_string() &&
          address->as_string() == host)) {
      co_return failure_reply("failed",
                              "That computer's screen sharing is not on its home-network address, so nothing was sent.");
    }
  } catch (const CommandError&) {
    co_return failure_reply("unreachable", "J8 could not reach that computer. Check that it is on and running J8.");
  }
  // Returns the same way whether or not the port opened; the "reachable" member of the status
  // below decides.
  co_await wait_for_stream_port(st, connect_id, host, kStreamPort, std::chrono::seconds(8));
  std::vector<std::string> argv3{"identity", "--config-dir", config.string()};
  ViewerAnswer id = co_await or_decided(run_viewer(viewer, argv3,
                                                   std::chrono::seconds(30)));
  if (id.exit_code != 0) {
    co_return failure_reply("failed", "Cannot prepare this computer's stream identity: " +
                                          text_member(id.answer, "message").value_or("unknown error"));
  }
  auto name = text_member(id.answer, "name");
  // The name goes to both the viewer and the host, and unpair_steps later finds the host's entry
  // by it, so an empty one cannot be used.
  if (!name || name->empty()) co_return failure_reply("failed", "The stream viewer did not report this computer's name.");
  std::vector<std::string> argv4{"status", "--host", host, "--config-dir", config.string()};
  ViewerAnswer status = co_await or_decided(
      run_viewer(viewer, argv4, std::chrono::seconds(40)));
  // Tested before "reachable", so a host listed as paired gives this answer either way. With force
  // the run goes on and pairs again.
  if (is_true(status.answer, "paired") && !force) {
    PairReply r = ok_reply();
    r.already_paired = true;
    r.name = name;
    co_return r;
  }
  if (!is_true(status.answer, "reachable")) {
    co_return failure_reply("unreachable",
                            "Could not reach the stream service on that computer from here. Make sure it is running "
                            "and both computers are on the same network.");
  }
  std::string pin = make_pin();
  std::optional<std::string> attempt;
  // The attempt id is used only when the viewer's identity answer announces it; otherwise neither
  // the flag nor the client_id is sent.
  if (is_true(id.answer, "pair_attempt_id")) attempt = new_pair_attempt_id();
  // The "-" values stand for input on stdin, which keeps the PIN and the attempt id out of the
  // process's argument list.
  std::vector<std::string> args{"pair",         "--host", host, "--pin", "-", "--wait", std::to_string(kViewerWait),
                                "--config-dir", config.string(), "--name", *name};
  if (attempt) args.insert(args.end(), {"--attempt-id", "-"});
  if (force) args.push_back("--force");
  // The PIN comes first and the attempt id second. run_viewer_with adds the last "\n", so PIN 0427
  // arrives as "0427\n" alone, or as "0427\n" followed by the id's line.
  std::string input = attempt ? pin + "\n" + *attempt : pin;
  json::object body{{"pin", pin}, {"name", *name}};
  if (attempt) body["client_id"] = *attempt;
  // Both halves must succeed, since the host needs the PIN while the viewer is still pairing. An
  // exception in one cancels the other.
  co_await async::on_own_strand(viewer_pair_run(viewer, std::move(args), std::move(input)) &&
                                send_pin_to_host(st, connect_id, std::move(body)));
  std::vector<std::string> argv5{"status", "--host", host, "--config-dir", config.string()};
  ViewerAnswer after = co_await or_decided(
      run_viewer(viewer, argv5, std::chrono::seconds(40)));
  if (!is_true(after.answer, "paired")) {
    co_return failure_reply("failed", "Pairing finished, but that computer does not list this one as paired.");
  }
  PairReply r = ok_reply();
  r.already_paired = false;
  r.name = name;
  co_return r;
}

// The id goes into a request path unencoded, so only 1 to 64 letters, digits and hyphens pass. A
// "/" or "?" would change the path; the layout of a UUID is not checked.
bool is_client_uuid(std::string_view u) {
  return !u.empty() && u.size() <= 64 && std::all_of(u.begin(), u.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string percent_encoded(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside hex. A
  // space, 0x20, becomes "%20", and a two-byte character such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Removes the host's entry first and forgets the host's certificate here last. If the host refuses
// or cannot be reached, the local side stays as it was and the unpairing can be tried again.
asio::awaitable<PairReply> unpair_steps(std::shared_ptr<State> s, std::string host, std::string connect_id,
                                        fs::path config, fs::path viewer) {
  State& st = *s;
  co_await or_decided(verified(st, host, connect_id));
  std::vector<std::string> argv6{"identity", "--no-create", "--config-dir", config.string()};
  ViewerAnswer id = co_await or_decided(
      run_viewer(viewer, argv6, std::chrono::seconds(30)));
  bool removed = false;
  // Only an explicit false skips the host: an empty optional also differs from false, so an answer
  // without "exists" is treated as an existing identity.
  if (bool_member(id.answer, "exists") != false) {
    auto name = text_member(id.answer, "name");
    if (!name || name->empty()) co_return failure_reply("failed", "The stream viewer did not report this computer's name.");
    json::value list = co_await or_decided(
        st.options.links.dial(connect_id, "GET", "/v1/stream/clients", std::nullopt, std::chrono::seconds(15)));
    // These pointers lead into list, which must stay alive and unchanged until the uuid has been
    // read.
    std::vector<const json::object*> matches;
    const json::value* clients = list.is_object() ? list.as_object().if_contains("clients") : nullptr;
    if (clients && clients->is_array()) {
      for (const json::value& c : clients->as_array()) {
        if (c.is_object() && text_member(c.as_object(), "name") == name) matches.push_back(&c.as_object());
      }
    }
    // With several entries of the same name the right one cannot be told, so none is deleted and
    // the certificate stays too. No match at all is not an error: the road goes on to forget the
    // host, with removed false.
    if (matches.size() > 1) {
      co_return failure_reply("conflict", "That computer lists " + std::to_string(matches.size()) +
                                              " paired devices with this computer's name. Remove the right one from "
                                              "its own screen.");
    }
    if (matches.size() == 1) {
      std::string uuid = text_member(*matches[0], "uuid").value_or("");
      if (!is_client_uuid(uuid)) {
        co_return failure_reply("failed", "That computer listed this one with an id J8 Remote does not understand.");
      }
      co_await or_decided(st.options.links.dial(connect_id, "DELETE",
                                                "/v1/stream/clients/" + uuid + "?name=" + percent_encoded(*name),
                                                std::nullopt, kHostRequest));
      removed = true;
    }
  }
  std::vector<std::string> argv7{"forget", "--host", host, "--config-dir", config.string()};
  ViewerAnswer forgot = co_await or_decided(
      run_viewer(viewer, argv7, std::chrono::seconds(30)));
  if (forgot.exit_code != 0) {
    co_return failure_reply("failed", "Cannot forget the pinned host certificate: " +
                                          text_member(forgot.answer, "message").value_or("unknown error"));
  }
  PairReply r = ok_reply();
  r.removed = removed;
  co_return r;
}

// The road's steps race its cancel signal; the entry goes at the end.
asio::awaitable<PairReply> raced(std::shared_ptr<State> s, std::string key, asio::awaitable<PairReply> steps) {
  using namespace asio::experimental::awaitable_operators;
  OneShotReceiver cancel = register_pairing(*s, key);
  // settled keeps an exception as a result until take(). Without it, || would see a throwing run
  // as not finished and go on waiting for the cancel signal.
  auto run = settled(std::move(steps));
  auto won = co_await async::on_own_strand(std::move(run) || cancel.wait());
  // Done before the outcome is looked at, so that a cancelled run clears its entry as well.
  // Passing cancel leaves alone an entry that a newer run has put under the key.
  remove_pairing(*s, key, cancel);
  if (won.index() == 1) co_return cancelled_reply();
  Settled<PairReply>& r = std::get<0>(won);
  PairReply out;
  try {
    out = r.take();
  } catch (const Decided& d) {
    out = d.reply;
  }
  co_return out;
}

}  // namespace

// The "pair:" prefix must match the one in stream_pair_cancel. Unpairing has its own prefix, so
// the two kinds of run do not displace each other's entry for a device.
asio::awaitable<PairReply> pair_direct(std::shared_ptr<State> s, std::string device, std::string host,
                                       std::string connect_id, bool force, fs::path config) {
  fs::path viewer = viewer_program(*s);
  co_return co_await raced(s, "pair:" + device, pair_steps(s, host, connect_id, force, config, viewer));
}

asio::awaitable<PairReply> unpair_direct(std::shared_ptr<State> s, std::string device, std::string host,
                                         std::string connect_id, fs::path config) {
  fs::path viewer = viewer_program(*s);
  co_return co_await raced(s, "unpair:" + device, unpair_steps(s, host, connect_id, config, viewer));
}

}  // namespace j8::app::stream
