// Pairing this computer's viewer with a stream host: the one-shot runs of
// the viewer and of `j8 stream pair|unpair`, their answers as `PairReply`,
// the pairings table of cancel signals, and the read-only commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/core/command.hpp"

namespace j8::app::stream {

struct State;
class OneShotReceiver;

struct PairReply {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<bool> already_paired;
  std::optional<bool> removed;
  std::optional<std::string> name;
  bool operator==(const PairReply&) const = default;
};
boost::json::value to_json(const PairReply& r);
PairReply ok_reply();

inline constexpr std::size_t kReplyMessageChars = 400;
PairReply failure_reply(std::string_view code, std::string_view message);
// "<code>: <message>" with a code of [a-z0-9_], else code "failed".
PairReply error_reply(std::string_view text);
PairReply cancelled_reply();
// The failure answer of a viewer's pairing run that did not exit with 0.
PairReply viewer_pair_failure(const boost::json::value& report, std::optional<int> exit_code);

// The answer of `j8 stream pair|unpair` from its output and exit code.
PairReply cli_reply(std::string_view out, std::string_view err, std::optional<int> code);

// The first line that begins with '{' and parses as a JSON object.
std::optional<boost::json::object> first_json_object_line(std::string_view output);

struct ViewerAnswer {
  boost::json::object answer;
  std::optional<int> exit_code;
};
// One run of the viewer; throws CommandError "spawn: ...", "timeout: ...",
// "failed: the stream viewer printed nothing readable".
boost::asio::awaitable<ViewerAnswer> run_viewer(std::filesystem::path viewer, std::vector<std::string> args,
                                                std::chrono::seconds deadline);
// The same with `input` and a line feed on standard input.
boost::asio::awaitable<ViewerAnswer> run_viewer_pair(std::filesystem::path viewer, std::vector<std::string> args,
                                                     std::string input, std::chrono::seconds deadline);
// `j8 <args>` registered under `key`; its answer as a PairReply.
boost::asio::awaitable<PairReply> run_cli_pairing(std::shared_ptr<State> s, std::vector<std::string> args,
                                                  std::string key, std::chrono::seconds deadline);

// The pairings table.
OneShotReceiver register_pairing(State& s, const std::string& key);
// Removes the key's entry while it still holds the signal of `mine`.
void remove_pairing(State& s, const std::string& key, const OneShotReceiver& mine);
bool cancel_pairing(State& s, const std::string& key);
bool stream_pair_cancel(State& s, std::string_view device);

// Four decimal digits, uniformly from the system's random source.
std::string make_pin();
std::string new_pair_attempt_id();

boost::asio::awaitable<boost::json::value> stream_is_paired(std::shared_ptr<State> s, const Call& call);
boost::asio::awaitable<boost::json::value> stream_pair_status(std::shared_ptr<State> s, const Call& call);
boost::asio::awaitable<boost::json::value> stream_pair(std::shared_ptr<State> s, const Call& call);
boost::asio::awaitable<boost::json::value> stream_unpair(std::shared_ptr<State> s, const Call& call);

// The home-network roads (pair_direct.cpp).
boost::asio::awaitable<PairReply> pair_direct(std::shared_ptr<State> s, std::string device, std::string host,
                                              std::string connect_id, bool force, std::filesystem::path config);
boost::asio::awaitable<PairReply> unpair_direct(std::shared_ptr<State> s, std::string device, std::string host,
                                                std::string connect_id, std::filesystem::path config);

}  // namespace j8::app::stream
