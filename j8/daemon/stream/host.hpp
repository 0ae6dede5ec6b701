// The streaming host as the daemon sees it, always through the stream host
// service: requests phrased in the host's web-API vocabulary, the pairing
// prompt slot, the host's configuration and paired clients, and the one
// check that gathers them for the status route.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/records/checks.hpp"
#include "j8/daemon/stream/allow_state.hpp"
#include "j8/daemon/stream/bind_rules.hpp"
#include "j8/daemon/stream/broker_client.hpp"

namespace j8::daemon::stream {

// The confirmation being shown on the PC for a pairing that waits.
struct PairPrompt {
  std::string code, name, uniqueid;
};
class PairPromptSlot {
 public:
  void set(PairPrompt p) {
    std::lock_guard lock(mu_);
    slot_ = std::move(p);
  }
  // Empties the slot when a pairing attempt ends, however it ended.
  friend void clear_pair_prompt(PairPromptSlot& slot) {
    std::lock_guard lock(slot.mu_);
    slot.slot_.reset();
  }
  std::optional<PairPrompt> get() const {
    std::lock_guard lock(mu_);
    return slot_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<PairPrompt> slot_;
};

// What the stream code needs of the machine and the daemon. Built once by
// the daemon; read-only afterwards except the slot, which locks itself.
struct StreamServices {
  std::filesystem::path broker_socket;
  // Where the host program and doc/VERSION are installed.
  std::filesystem::path install_dir;
  std::optional<Ipv4> tailnet_address;
  // This machine's J8 account id, when signed in.
  std::function<std::optional<std::string>()> account_id = [] { return std::optional<std::string>(); };
  // The account's devices: key bytes and name.
  std::function<std::vector<std::pair<std::string, std::string>>()> known_devices = [] {
    return std::vector<std::pair<std::string, std::string>>();
  };
  // The broker call; stream_broker_call on broker_socket unless replaced.
  std::function<boost::asio::awaitable<StreamHostAnswer>(boost::json::value, std::chrono::milliseconds)> broker;
  PairPromptSlot prompt;
  // The LAN addresses allowed to stream (stream-allow-state.json).
  std::shared_ptr<StreamAllowState> allow = std::make_shared<StreamAllowState>();
};
// The services with the broker call set.
std::shared_ptr<StreamServices> make_stream_services(std::filesystem::path broker_socket,
                                                     std::filesystem::path install_dir);

struct StreamHostApi {
  std::string base_url;
  std::string user, password;
  bool via_broker = true;
};
StreamHostApi stream_host_api(std::chrono::milliseconds timeout, Ipv4 address);

// One host request; `path` compared exactly. Pairing (POST /api/pin) runs
// pair_begin, shows the prompt, then pair_finish.
boost::asio::awaitable<StreamHostAnswer> stream_host_request(StreamServices& s, const StreamHostApi& api,
                                                             std::string_view method, std::string_view path,
                                                             std::optional<boost::json::value> body);

using StreamClient = records::StreamClient;
boost::json::value stream_client_json(const StreamClient& c);

boost::asio::awaitable<std::vector<std::uint32_t>> stream_host_pids_async(StreamServices& s);
boost::asio::awaitable<std::map<std::string, std::string>> stream_host_conf(StreamServices& s);
// Socket lines "<tcp|udp> <LISTEN|UNCONN> 0 0 <local> 0.0.0.0:*" of the
// host process (from the kernel's socket tables).
boost::asio::awaitable<std::string> stream_host_sockets(StreamServices& s);
boost::asio::awaitable<std::vector<StreamClient>> stream_host_list_clients(StreamServices& s, const StreamHostApi& api);
boost::asio::awaitable<Ipv4> resolve_stream_host_address(StreamServices& s, std::optional<Ipv4> tailnet);

// The listening sockets of /proc/net/tcp or /proc/net/udp text that `owned`
// accepts by inode and owner uid, as socket lines. Pure.
std::string socket_lines_of(std::string_view table, bool udp,
                            const std::function<bool(std::uint64_t inode, std::uint32_t uid)>& owned);

struct StreamHostCheck {
  std::optional<std::string> version, bind_address, note;
  std::optional<std::uint32_t> paired_clients;
  bool installed = false, running = false;
  std::optional<bool> min_version_ok, bound_to_tailnet, bound_to_stream_address;
  std::optional<BindKind> bind_mode;
  std::optional<bool> web_ui_local_only, upnp_off;
};
boost::asio::awaitable<StreamHostCheck> read_stream_host_config(StreamServices& s, std::optional<Ipv4> tailnet);

}  // namespace j8::daemon::stream
