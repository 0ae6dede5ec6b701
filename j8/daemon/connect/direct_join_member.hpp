// The joining computer's side of a direct join, inside its account shim:
// the redeem of a "j8j3." code goes to the owner's computer over the join
// channel (the shim has no other way to it yet), and while the owner has not
// decided, every request of this computer first asks the owner, over the
// same channel, how its join stands.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/connect/discovery_files.hpp"
#include "base/http/message.hpp"
#include "remote/net/z8uze/join_codes.hpp"
#include "remote/shared/j8-connect/direct_join.hpp"

namespace j8::daemon::connect {

inline constexpr std::chrono::seconds kPendingJoinLife{600};

struct PendingJoin {
  z8uze::DirectJoinCode code;  // the join values
  std::string device;          // the redeem's `device.ed_pub`
  std::chrono::steady_clock::time_point expiry;
  bool approved = false;
};

// At most one pending join, under a plain lock held for one step.
class PendingJoinSlot {
 public:
  void put(PendingJoin join);
  // A copy while it has not expired and belongs to `device`; an expired one
  // is removed.
  std::optional<PendingJoin> for_device(std::string_view device);
  void mark_approved();
  void clear();

 private:
  std::mutex mu_;
  std::optional<PendingJoin> slot_;
};

// One join request to the owner's computer: its status and body, or a
// j8::Error with the failure text.
using JoinExchange =
    std::function<boost::asio::awaitable<j8::connect::JoinReply>(j8::connect::JoinTarget, j8::connect::JoinRequest)>;
// The real one, over TCP to the code's addresses.
JoinExchange network_join_exchange();

struct JoinShimContext {
  std::filesystem::path data_dir;
  PendingJoinSlot* pending = nullptr;
  JoinExchange exchange;
  // Keeps the owner's keys and addresses (file and cache).
  std::function<void(const Bootstrap&)> remember_owner;
};

// POST /v1/join/redeem with a direct code in `x-j8-join`.
boost::asio::awaitable<http::Response> shim_redeem(const JoinShimContext& ctx, const http::Headers& headers,
                                                   std::string body);

// Nothing when the request may go on to the owner; otherwise the answer.
boost::asio::awaitable<std::optional<http::Response>> pending_join_gate(const JoinShimContext& ctx,
                                                                        std::optional<std::string> account,
                                                                        std::string device_id, std::string method,
                                                                        std::string path);

// The decoders of what the shim reads, each strict and never throwing.
// The `ed_pub` text of the body's `device` object, or "".
std::string redeem_device_text(std::string_view body);
// Whether the body's `token` is a text equal to `token`.
bool redeem_token_matches(std::string_view body, std::string_view token);
enum class JoinStanding { pending, approved, refused };
// The owner's answer to a status poll.
JoinStanding join_standing(std::string_view body);

}  // namespace j8::daemon::connect
