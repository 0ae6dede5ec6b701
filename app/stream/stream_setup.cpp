#include "app/stream/stream_setup.hpp"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/bridge/answers.hpp"
#include "app/stream/state.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kStreamPorts[] = {47984, 47989, 48010};
constexpr std::string_view kHostImage = "j8-stream-host";
constexpr std::string_view kNoKit =
    "This copy of J8 Remote does not include streaming setup. Install the latest J8 Remote.";
constexpr int kRechecks = 30;

// The kit this build carries: none (a build with a kit fills these in).
constexpr std::string_view kKitDistName = "";
constexpr std::string_view kKitDist = "";
constexpr std::string_view kKitInstaller = "";
constexpr std::string_view kKitSvc = "";

bool is_hex(std::string_view t, std::size_t n, bool either_case = false) {
  return t.size() == n && std::all_of(t.begin(), t.end(), [&](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (either_case && c >= 'A' && c <= 'F');
         });
}

bool is_account_id_text(std::string_view t) {
  return !t.empty() && t.size() <= 128 && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

struct Probe {
  std::string state;
  std::optional<std::string> address;
};

asio::awaitable<std::optional<std::string>> local_account_id(State& s) {
  try {
    LocalAnswer a = co_await s.options.links.local_get("/v1/account/status", std::chrono::seconds(5));
    if (a.status != 200 || !a.body) co_return std::nullopt;
    co_return parse_account_id(*a.body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<Probe> probe_stream_setup(State& s) {
  LocalAnswer a;
  try {
    a = co_await s.options.links.local_get("/v1/stream/status", std::chrono::seconds(5));
  } catch (const std::exception&) {
    co_return Probe{"needs_j8", std::nullopt};
  }
  if (a.status != 200 || !a.body) co_return Probe{"needs_j8", std::nullopt};
  const json::object* o = a.body->if_object();
  auto get = [&](std::string_view k) -> const json::value* { return o ? o->if_contains(k) : nullptr; };
  const json::value* installed = get("installed");
  if (!(installed && installed->is_bool() && installed->as_bool())) co_return Probe{"not_enabled", std::nullopt};
  const json::value* mode = get("bind_mode");
  if (!(mode && mode->is_string() && mode->as_string() == "direct")) co_return Probe{"other", std::nullopt};
  const json::value* bind = get("bind_address");
  if (!(bind && bind->is_string() && bridge::parse_private_ipv4(bind->as_string()))) co_return Probe{"stopped", std::nullopt};
  std::string address(bind->as_string());
  const json::value* running = get("running");
  if (running && running->is_bool() && !running->as_bool()) co_return Probe{"stopped", address};
  const json::value* silent = get("silent_ready");
  if (silent && silent->is_bool() && !silent->as_bool() && (co_await local_account_id(s))) {
    co_return Probe{"not_opted_in", address};
  }
  co_return Probe{"enabled", address};
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "program " + std::to_string(pid) : name;
}

struct RunningFlag {
  std::atomic<bool>& flag;
  ~RunningFlag() { flag = false; }
};

StreamSetupStatus status_of(std::string state, std::optional<std::string> address, std::vector<Holder> holders,
                            std::optional<std::string> message) {
  return StreamSetupStatus{std::move(state), std::move(address), std::move(holders), std::move(message)};
}

json::value outcome_json(bool ok, StreamSetupStatus status, std::optional<std::string> message) {
  json::value st = to_json(status);
  return json::object{{"ok", ok},
                      {"status", std::move(st)},
                      {"message", message ? json::value(*message) : json::value(nullptr)},
                      {"note", nullptr}};
}

std::string work_folder(std::string_view nonce) {
  const char* pd = ::getenv("ProgramData");
  return std::string(pd != nullptr ? pd : "C:\\ProgramData") + "\\j8-setup-" + std::string(nonce);
}

// The elevated start needs Windows' "runas"; this platform has none.
std::variant<std::uint32_t, std::string> start_elevated_setup(const std::vector<std::string>& args) {
  (void)windows_command_line(args);
  return std::string("Windows would not start the setup: elevation is not available on this operating system");
}

asio::awaitable<std::optional<SetupFailure>> run_stream_setup(const KitRecord& kit, const fs::path& kit_dir,
                                                              std::optional<std::string> account, bool flag_only) {
  SetupArgs a;
  a.nonce = crypto::hex_encode(crypto::random_array<16>());
  a.kit_dir = kit_dir.string();
  a.dist_name = kit.dist_name;
  a.dist = kit.dist;
  a.installer = kit.installer;
  if (!kit.svc) co_return SetupFailure{{}, "no service hash in this build"};
  a.svc = *kit.svc;
  if (!is_hex(a.nonce, 32)) co_return SetupFailure{{}, "bad nonce"};
  if (!is_hex(a.dist, 64) || !is_hex(a.svc, 64) || !is_hex(a.installer, 64)) {
    co_return SetupFailure{{}, "a kit hash is not a sha256"};
  }
  if (account && !is_account_id_text(*account)) co_return SetupFailure{{}, "bad account id"};
  a.account = account;
  if (flag_only && account) a.flag_only = true;
  std::string encoded = encode_command_utf16le(setup_command_text(a, setup_script_text()));
  if (encoded.size() > kMostEncodedChars) {
    co_return SetupFailure{{}, "the setup script is too long to start (" + std::to_string(encoded.size()) + " characters)"};
  }
  auto args = build_setup_command(std::move(encoded));
  auto start = [args] { return start_elevated_setup(args); };
  auto started = co_await async::run_blocking(std::move(start));
  std::optional<std::string> file;
  if (std::holds_alternative<std::uint32_t>(started) && std::get<std::uint32_t>(started) != 0) {
    std::ifstream in(work_folder(a.nonce) + "\\result.json", std::ios::binary);
    if (in) {
      std::string content(kMostResultBytes + 1, '\0');
      in.read(content.data(), static_cast<std::streamsize>(content.size()));
      content.resize(static_cast<std::size_t>(in.gcount()));
      file = std::move(content);
    }
  }
  co_return setup_outcome(started, file, a.nonce);
}

}  // namespace

json::value to_json(const StreamSetupStatus& s) {
  json::array holders;
  for (const Holder& h : s.holders) holders.push_back(json::object{{"port", h.port}, {"process", h.process}});
  return json::object{{"os", "linux"},
                      {"state", s.state},
                      {"address", s.address ? json::value(*s.address) : json::value(nullptr)},
                      {"holders", std::move(holders)},
                      {"message", s.message ? json::value(*s.message) : json::value(nullptr)}};
}

std::optional<KitRecord> checked_kit(KitRecord record) {
  if (!is_hex(record.dist, 64) || !is_hex(record.installer, 64) || !record.svc || !is_hex(*record.svc, 64)) {
    return std::nullopt;
  }
  return record;
}

std::optional<KitRecord> stream_kit_expected_digest() {
  return checked_kit(KitRecord{std::string(kKitDistName), std::string(kKitDist), std::string(kKitInstaller),
                               std::string(kKitSvc)});
}

std::optional<fs::path> stream_host_kit_dir(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  fs::path dir = fs::path(trim_verbatim_prefix(resource_dir->string())) / "j8-stream-host-kit";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::vector<Holder> list_port_holders() {
  std::vector<Holder> out;
  for (std::uint16_t port : kStreamPorts) {
    for (const platform::SocketOwner& owner : platform::tcp_listeners(port)) {
      auto pid = owner.inode != 0 ? platform::process_of_socket_inode(owner.inode) : std::nullopt;
      std::string name = pid ? process_name(*pid) : "a program of user " + std::to_string(owner.uid);
      if (text::ascii_iequals(name, kHostImage)) continue;
      Holder h{port, name};
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
  }
  return out;
}

std::optional<std::string> parse_account_id(const json::value& body) {
  const json::object* o = body.if_object();
  if (o == nullptr) return std::nullopt;
  const json::value* in = o->if_contains("signed_in");
  const json::value* id = o->if_contains("account_id");
  if (!(in && in->is_bool() && in->as_bool() && id && id->is_string() && is_account_id_text(id->as_string()))) {
    return std::nullopt;
  }
  return std::string(id->as_string());
}

asio::awaitable<json::value> stream_setup_status(std::shared_ptr<State> s) {
  auto kit = stream_kit_expected_digest();
  if (!kit || !stream_host_kit_dir(s->options.resource_dir)) {
    co_return to_json(status_of("unsupported", std::nullopt, {}, std::string(kNoKit)));
  }
  Probe p = co_await probe_stream_setup(*s);
  std::vector<Holder> holders;
  std::optional<std::string> message;
  if (p.state == "not_enabled") {
    try {
      auto list = [] { return list_port_holders(); };
      holders = co_await async::run_blocking(std::move(list));
    } catch (...) {
    }
    if (!holders.empty()) message = port_busy_message(holders);
  }
  co_return to_json(status_of(p.state, p.address, std::move(holders), std::move(message)));
}

asio::awaitable<json::value> stream_setup_enable(std::shared_ptr<State> s) {
  if (s->setup_running.exchange(true)) throw CommandError("busy", "streaming setup is already running");
  RunningFlag running{s->setup_running};
  auto kit = stream_kit_expected_digest();
  auto kit_dir = stream_host_kit_dir(s->options.resource_dir);
  if (!kit || !kit_dir) {
    co_return outcome_json(false, status_of("unsupported", std::nullopt, {}, std::string(kNoKit)), std::string(kNoKit));
  }
  Probe p = co_await probe_stream_setup(*s);
  auto now = [&](bool ok, std::optional<std::string> message) {
    return outcome_json(ok, status_of(p.state, p.address, {}, message), message);
  };
  if (p.state == "needs_j8") {
    p.address.reset();
    co_return now(false, "J8 is not running on this computer. Open J8 first.");
  }
  if (p.state == "other") {
    co_return now(false, "Streaming is already set up another way on this computer. J8 Remote did not change it.");
  }
  if (p.state == "enabled") co_return now(true, std::nullopt);
  Confirmation question{
      "Enable streaming on this computer",
      "J8 Remote will turn on streaming here, so your other computers can stream this one over your home network.\n\n"
      "It sets your current network to Private if it is not, lets J8 through the Windows firewall on your home "
      "network only, and installs V8 Edavid Ariz. Nothing is downloaded. Windows will ask you to allow this once.",
      "Enable", "Cancel"};
  bool flag_only = p.state == "not_opted_in";
  std::optional<std::string> account;
  if (flag_only) {
    account = co_await local_account_id(*s);
    if (!account) co_return now(false, "Sign in to your J8 account on this computer first.");
  } else {
    std::vector<Holder> holders;
    try {
      auto list = [] { return list_port_holders(); };
      holders = co_await async::run_blocking(std::move(list));
    } catch (...) {
    }
    if (!holders.empty()) {
      std::string m = port_busy_message(holders);
      co_return outcome_json(false, status_of("not_enabled", std::nullopt, holders, m), m);
    }
  }
  bool yes = s->app->dialogs != nullptr && co_await s->app->dialogs->confirm(question);
  if (!yes) throw CommandError("cancelled", "nothing was changed");
  kit = stream_kit_expected_digest();
  kit_dir = stream_host_kit_dir(s->options.resource_dir);
  if (!kit || !kit_dir) throw CommandError("error", "no kit");
  if (!flag_only) account = co_await local_account_id(*s);
  std::optional<SetupFailure> failure = co_await run_stream_setup(*kit, *kit_dir, account, flag_only);
  Probe last = co_await probe_stream_setup(*s);
  for (int i = 0; !flag_only && !failure && last.state != "enabled" && i < kRechecks; ++i) {
    co_await async::sleep_for(std::chrono::seconds(2));
    last = co_await probe_stream_setup(*s);
  }
  bool ok = !failure && last.state == "enabled";
  std::optional<std::string> message;
  if (failure) {
    message = failure->message;
  } else if (!ok) {
    message = flag_only ? "The change was saved, but J8 does not show it yet. Wait a minute and check again."
                        : "Streaming was installed, but J8 does not see it on your home network yet. Wait a minute "
                          "and check again, or restart J8.";
  }
  std::vector<Holder> holders = failure && !flag_only ? failure->holders : std::vector<Holder>{};
  co_return outcome_json(ok, status_of(last.state, last.address, std::move(holders), message), message);
}

}  // namespace j8::app::stream
