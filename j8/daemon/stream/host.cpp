#include "j8/daemon/stream/host.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fstream>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "j8/cli/shared/json_entries.hpp"
#include "j8/daemon/http/stream_probes.hpp"
#include "platform/tcp_owner.hpp"
#include "stream-host-svc/policy.hpp"

namespace j8::daemon::stream {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
constexpr std::string_view kHostLog = "j8::daemon::stream";

const bj::value& member(const bj::value& v, std::string_view k) {
  static const bj::value kNull;
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(k) : nullptr;
  return m ? *m : kNull;
}
std::string string_or(const bj::value& v, std::string_view k, std::string_view fallback) {
  const auto& m = member(v, k);
  return m.is_string() ? std::string(m.get_string()) : std::string(fallback);
}
bj::value op(std::string_view name) { return bj::object{{"op", name}}; }
bj::value unpair_request(const bj::value& body) {
  return bj::object{{"op", "clients_unpair"}, {"uuid", member(body, "uuid")}};
}

asio::awaitable<StreamHostAnswer> pair(StreamServices& s, const bj::value& body) {
  bj::object begin{{"op", "pair_begin"}, {"pairing_id", member(body, "pairing_id")}, {"name", member(body, "name")}};
  if (member(body, "silent") == bj::value(true)) {
    begin["silent"] = true;
    begin["account_id"] = member(body, "account_id");
    begin["client_id"] = member(body, "client_id");
  }
  StreamHostAnswer begun = co_await s.broker(std::move(begin), 30s);
  if (begun.status != 200) co_return begun;
  PairPrompt prompt{string_or(begun.body, "code", "?"), string_or(begun.body, "name", ""),
                    string_or(begun.body, "uniqueid", "")};
  // The code is shown to the person at the PC; it stays out of the info log.
  log::debug(kHostLog, "J8 Dirure pairing: confirm code {} in the dialog on the PC (device {})", prompt.code,
             json::write_compact(member(begun.body, "name")));
  s.prompt.set(std::move(prompt));
  struct Clear {
    PairPromptSlot& slot;
    ~Clear() { clear_pair_prompt(slot); }
  } clear{s.prompt};
  bj::object finish{{"op", "pair_finish"}, {"token", member(begun.body, "token")}, {"pin", member(body, "pin")}};
  StreamHostAnswer done = co_await s.broker(std::move(finish), 90s);
  // The refusal's text goes into the audit record: the code stays out.
  if (done.status == 403) throw ApiError::conflict("the pairing was not confirmed in the dialog on the PC; nothing was paired");
  co_return done;
}

}  // namespace

std::shared_ptr<StreamServices> make_stream_services(std::filesystem::path broker_socket,
                                                     std::filesystem::path install_dir) {
  auto s = std::make_shared<StreamServices>();
  s->broker_socket = std::move(broker_socket);
  s->install_dir = std::move(install_dir);
  s->broker = [path = s->broker_socket](bj::value request, std::chrono::milliseconds limit) {
    return stream_broker_call(path, std::move(request), limit);
  };
  return s;
}

StreamHostApi stream_host_api(std::chrono::milliseconds, Ipv4 address) {
  return StreamHostApi{fmt::format("https://{}:47990", streamhost::format_ipv4(address)), "", "", true};
}

asio::awaitable<StreamHostAnswer> stream_host_request(StreamServices& s, const StreamHostApi& api,
                                                      std::string_view method, std::string_view path,
                                                      std::optional<bj::value> body_in) {
  bj::value body = body_in ? std::move(*body_in) : bj::value(nullptr);
  // No direct transport is built: an admin password over TLS without a
  // pinned certificate is not a road we offer.
  if (!api.via_broker)
    throw ApiError::unavailable("the direct connection to the V8 Edavid ariz is not built; only its service is used");
  if (method == "GET" && path == "/api/pin") co_return co_await s.broker(op("pin_list"), 30s);
  if (method == "GET" && path == "/api/clients/list") co_return co_await s.broker(op("clients_list"), 30s);
  if (method == "POST" && path == "/api/apps/close") co_return co_await s.broker(op("app_close"), 30s);
  if (method == "POST" && path == "/api/clients/unpair")
    co_return co_await s.broker(unpair_request(body), 30s);
  if (method == "POST" && path == "/api/pin") co_return co_await pair(s, body);
  throw ApiError::internal(fmt::format("{} {} is not offered by the V8 Edavid Ariz service", method, path));
}

bj::value stream_client_json(const StreamClient& c) {
  return bj::object{{"name", c.name}, {"uuid", c.uuid}, {"enabled", c.enabled}};
}

asio::awaitable<std::vector<std::uint32_t>> stream_host_pids_async(StreamServices& s) {
  try {
    auto a = co_await s.broker(op("status"), 30s);
    const auto& pid = member(a.body, "pid");
    if (a.status == 200) {
      if (pid.is_uint64() && pid.get_uint64() <= UINT32_MAX) co_return std::vector<std::uint32_t>{std::uint32_t(pid.get_uint64())};
      if (pid.is_int64() && pid.get_int64() >= 0 && pid.get_int64() <= UINT32_MAX)
        co_return std::vector<std::uint32_t>{std::uint32_t(pid.get_int64())};
    }
  } catch (const std::exception&) {
  }
  co_return std::vector<std::uint32_t>{};
}

asio::awaitable<std::map<std::string, std::string>> stream_host_conf(StreamServices& s) {
  std::map<std::string, std::string> out;
  try {
    auto a = co_await s.broker(op("conf"), 30s);
    if (a.status == 200 && a.body.is_object()) {
      for (const auto& [k, v] : a.body.get_object()) {
        if (v.is_string()) out.emplace(std::string(k), std::string(v.get_string()));
      }
    }
  } catch (const std::exception&) {
  }
  co_return out;
}

asio::awaitable<std::string> stream_host_sockets(StreamServices& s) {
  auto pids = co_await stream_host_pids_async(s);
  if (pids.empty()) co_return std::string();
  auto reading = async::run_blocking([pid = pids.front()] {
    auto read = [](const char* path) {
      std::ifstream in(path);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // The host runs as root under the service: a daemon that may not look
    // into its descriptors counts the sockets of the host's user instead
    // (more sockets can only make the bound check stricter).
    auto fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    bool readable = ::access(fd_dir.c_str(), R_OK | X_OK) == 0;
    std::optional<std::uint32_t> host_uid;
    {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) host_uid = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      }
    }
    auto owned = [pid, readable, host_uid](std::uint64_t inode, std::uint32_t uid) {
      if (readable) return platform::process_holds_socket_inode(pid_t(pid), inode);
      return host_uid && uid == *host_uid;
    };
    return socket_lines_of(read("/proc/net/tcp"), false, owned) + socket_lines_of(read("/proc/net/udp"), true, owned);
  });
  co_return co_await std::move(reading);
}

asio::awaitable<std::vector<StreamClient>> stream_host_list_clients(StreamServices& s, const StreamHostApi& api) {
  auto a = co_await stream_host_request(s, api, "GET", "/api/clients/list", std::nullopt);
  if (a.status == 401 || a.status == 403)
    throw ApiError::unavailable(fmt::format("the V8 Edavid ariz refused the stored admin credentials (HTTP {})", a.status));
  if (a.status != 200) throw ApiError::unavailable(fmt::format("the V8 Edavid ariz answered HTTP {}", a.status));
  std::vector<StreamClient> out;
  const auto& certs = member(a.body, "named_certs");
  if (certs.is_array()) {
    for (const auto& c : certs.get_array()) {
      if (auto client = cli::stream_client_from_json(c)) out.push_back(std::move(*client));
    }
  }
  co_return out;
}

asio::awaitable<Ipv4> resolve_stream_host_address(StreamServices& s, std::optional<Ipv4> tailnet) {
  auto conf = co_await stream_host_conf(s);
  auto it = conf.find("bind_address");
  auto bind = check_stream_bind_address(it == conf.end() ? std::nullopt : std::optional<std::string_view>(it->second), tailnet);
  if (auto* e = std::get_if<StreamBindError>(&bind)) {
    if (e->kind == StreamBindError::Kind::NotSetUp) throw ApiError::unavailable(e->text());
    throw ApiError::unavailable("J8 Dirure: " + e->text());
  }
  co_return std::get<StreamBind>(bind).address;
}

asio::awaitable<StreamHostCheck> read_stream_host_config(StreamServices& s, std::optional<Ipv4> tailnet) {
  StreamHostCheck c;
  auto reading = async::run_blocking([dir = s.install_dir]() -> std::optional<std::string> {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / "j8-stream-host", ec)) return std::nullopt;
    std::ifstream in(dir / "doc" / "VERSION");
    if (!in) return std::nullopt;
    std::string first;
    std::getline(in, first);
    return http::host_version_from_banner(first);
  });
  std::optional<std::string> version;
  try {
    version = co_await std::move(reading);
  } catch (const std::exception&) {
  }
  auto pids = co_await stream_host_pids_async(s);
  if (!version) {
    c.note = "the V8 Edavid ariz is not installed on this machine";
    co_return c;
  }
  c.installed = true;
  c.running = !pids.empty();
  c.version = version;
  auto conf = co_await stream_host_conf(s);
  if (*version != "unknown") c.min_version_ok = http::min_version_ok(*version);
  auto it = conf.find("bind_address");
  auto bind = check_stream_bind_address(it == conf.end() ? std::nullopt : std::optional<std::string_view>(it->second), tailnet);
  auto* err = std::get_if<StreamBindError>(&bind);
  auto* ok = std::get_if<StreamBind>(&bind);
  if (!c.running) {
    c.bound_to_stream_address = false;
  } else if (err && (err->kind == StreamBindError::Kind::NoTailnetAddress || err->kind == StreamBindError::Kind::NotSetUp)) {
  } else if (err) {
    c.bound_to_stream_address = false;
  } else {
    auto lines = co_await stream_host_sockets(s);
    c.bound_to_stream_address = http::streaming_ports_bound_to(lines, streamhost::format_ipv4(ok->address));
  }
  c.bound_to_tailnet = c.bound_to_stream_address;
  if (c.running && ok) {
    try {
      auto clients = co_await stream_host_list_clients(s, stream_host_api(8s, ok->address));
      c.paired_clients = static_cast<std::uint32_t>(clients.size());
    } catch (const std::exception&) {
    }
  }
  if (ok) {
    c.bind_address = streamhost::format_ipv4(ok->address);
    c.bind_mode = ok->kind;
  }
  auto web = conf.find("origin_web_ui_allowed");
  c.web_ui_local_only = web != conf.end() && web->second == "pc";
  c.upnp_off = http::upnp_off(conf);
  if (err && err->misconfigured()) c.note = "the stream host is misconfigured: " + err->text();
  co_return c;
}

}  // namespace j8::daemon::stream
