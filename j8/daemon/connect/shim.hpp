// The account shim: the account client's local front of the account service
// on 127.0.0.1 at `home_port`. It admits only programs of this account
// (the dial endpoint's gate, with the exact-port Host check); on the owner's
// computer it serves the home store's coordination server itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/connect/dial_endpoint.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "j8/daemon/connect/direct/roster_cache.hpp"
#include "j8/daemon/connect/direct_join_member.hpp"
#include "j8/daemon/connect/held.hpp"
#include "j8/daemon/connect/lan_links.hpp"
#include "base/http/server.hpp"

namespace j8::z8uze {
class Client;
}

namespace j8::daemon::connect {

// Where the shim's admitted requests go: the home store's handler while
// this computer is the home, else the way to the owner's computer.
struct ShimRoutes {
  // The home's handler, or none when this computer is not the home.
  std::function<std::optional<http::Handler>()> home;
  // A computer that is not the home: carries the request to the owner's
  // computer. Absent: answered 503 home_unreachable.
  http::Handler owner;
};

boost::asio::awaitable<http::Response> serve_shim_request(const DialGate& gate, const ShimRoutes& routes,
                                                          http::Request& request);

// The shim of a computer that is not the home: it makes the owner's
// computer answer as the account service would, over the home network. It
// forwards the account client's signed requests unchanged (only the headers
// the signature and the body need), runs direct joins over the join channel
// and answers the device list from its cache while the owner is away.
class MemberShim {
 public:
  struct Options {
    std::filesystem::path data_dir;
    // The held roster, the one holder of direct-roster.json: the owner's
    // answers move it on and the cache answers come from it. Absent: one of
    // the shim's own.
    std::shared_ptr<HeldRoster> held;
    // The home-network road while it runs; null otherwise.
    std::function<std::shared_ptr<LanLinks>()> links;
    // A device's X25519 key from the account's device list.
    std::function<std::optional<crypto::Key32>(const std::string& device)> device_key;
    JoinExchange exchange = network_join_exchange();
  };
  explicit MemberShim(Options options);

  // One request that passed the shim's gate; never throws.
  boost::asio::awaitable<http::Response> serve(http::Request& request);

 private:
  boost::asio::awaitable<http::Response> forward_to_owner(std::shared_ptr<z8uze::Client> client, bool list,
                                                          const http::Request& request, std::string body);
  http::Response cached_list_answer(const std::string& device) const;
  void owner_did_not_answer(std::string_view why);
  std::optional<Bootstrap> bootstrap();
  void remember_owner(const Bootstrap& owner);
  // The road to the owner's computer: the running layer's, else the shim's
  // own (a computer waiting for approval runs no layer yet), kept while the
  // account, this device, the owner's key and the mDNS settings stay the
  // same. The shim's own road browses mDNS for the owner's computer itself.
  std::shared_ptr<LanLinks> home_link(const z8uze::Client& client, const std::string& account,
                                      const std::string& root, const crypto::Key32& owner_key,
                                      const ConnectConfig& config);

  Options o_;
  PendingJoinSlot pending_;
  std::shared_ptr<HeldRoster> held_;
  direct::OwnerDeviceListCache& cache_;  // the held roster's record
  JoinShimContext join_;
  std::mutex boot_mu_;
  std::optional<std::optional<Bootstrap>> boot_;  // loaded once, replaced by a redeem
  std::mutex link_mu_;
  std::string link_key_;
  std::shared_ptr<LanLinks> link_;
};

using AccountShim = LoopbackServer;

// "cannot listen on 127.0.0.1:<port>: <error>" on failure.
std::variant<std::unique_ptr<AccountShim>, std::string> start_account_shim(DialGate gate, ShimRoutes routes,
                                                                           std::uint16_t port);

}  // namespace j8::daemon::connect
