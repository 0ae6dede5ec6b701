// Dialled requests carried through the relay: one cached device-side client
// per device (made on first use, shared by every request to it, dropped when
// idle, revoked or silent), a stream per request, HTTP/1.1 over the stream.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "j8/daemon/connect/dial_forward.hpp"
#include "remote/shared/j8-connect/client.hpp"

namespace j8::daemon::connect {

// What every client of one connect run shares.
struct RelayClientParams {
  std::string relay_url;  // ws:// or wss://, no trailing '/'
  std::string account_id;
  std::string device_id;  // this device's
  crypto::Key32 private_key{};
  std::shared_ptr<const j8::connect::RosterLookup> roster;
  std::shared_ptr<j8::connect::DialAuthorizer> authorizer;
  std::chrono::milliseconds dial_timeout{20'000};    // opening a stream
  std::chrono::milliseconds answer_timeout{45'000};  // the device's answer head
};

// The relay client cache: at most 16 devices, the least recently used one
// goes first; entries idle for 10 minutes are swept. All calls may run
// concurrently; no lock is held across a wait.
class RelayDialTransport final : public DialTransport,
                                 public std::enable_shared_from_this<RelayDialTransport> {
 public:
  static constexpr std::size_t kMaxClients = 16;
  static constexpr std::chrono::seconds kIdle{600};

  explicit RelayDialTransport(RelayClientParams params) : p_(std::move(params)) {}
  ~RelayDialTransport() override;

  boost::asio::awaitable<http::Response> forward(http::Request& request, const RosterPeer& device,
                                                 std::string path) override;
  std::size_t cached_count() const override;

  // The device's cached client, made and started when there is none.
  std::shared_ptr<j8::connect::ConnectClient> client_for(const std::string& device_id);
  void forget_device(const std::string& device_id);
  // Wakes every cached client to dial again (the network changed).
  void nudge_all();
  void sweep();
  // Stops every client (the run ends); the cache stays empty afterwards.
  void close();

 private:
  struct Entry {
    std::shared_ptr<j8::connect::ConnectClient> client;
    std::chrono::steady_clock::time_point last_use;
  };
  RelayClientParams p_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> clients_;
  bool closed_ = false;
};

// A connect error that says the device (or this one) is revoked: the client
// found it not approved, or the relay refused with 401/403/404 and one of the
// account's revocation codes.
bool is_revocation_refusal(const j8::connect::ConnectError& e);

}  // namespace j8::daemon::connect
