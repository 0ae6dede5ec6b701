// The `j8` helpers of a stream: `j8 clip-sync` and `j8 voice` as children in
// process groups of their own, their output as "helper-*" events and as
// feature states for the device's viewer; at most six at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "app/core/command.hpp"

namespace j8::app::stream {

struct State;

inline constexpr std::size_t kMostHelpers = 6;
inline constexpr std::size_t kHelperLineChars = 600;
inline constexpr std::size_t kFeatureNoteChars = 58;

// Throws "bad_request: that is not a machine name" unless the name has 1 to
// 64 bytes of ASCII letters, digits, '-', '.' and '_', not beginning '-'.
void validate_machine_name(std::string_view name);
bool is_machine_name(std::string_view name);

struct HelperSpec {
  std::string kind;
  std::string device;
  std::optional<std::string> mode;
  std::optional<bool> no_images;
  std::optional<std::string> connect_id;
};
// The `spec` argument; the framework's argument error for a missing member
// or one of the wrong type.
HelperSpec read_helper_spec(const Call& call);

// The program's arguments after `j8`; throws the bad_request texts.
std::vector<std::string> helper_args(const HelperSpec& spec, const std::string& target, bool separator);
// "mic", "clipboard" or nothing (a speaker-only voice helper).
std::optional<std::string> helper_feature(std::string_view kind, const std::optional<std::string>& mode);
// The compact "set_features" line for the viewer, members in byte order.
std::string feature_line(std::string_view kind, std::string_view state, std::string_view note);

// Starts the helper and its three tasks; the new id. Throws CommandError.
std::uint64_t run_helper(const std::shared_ptr<State>& s, HelperSpec spec);
// The same in the background; a failure becomes "helper-error".
void start_helper_background(const std::shared_ptr<State>& s, std::string kind, std::string device,
                             std::optional<std::string> mode);
// Removes every helper of the device and kind and fires its stop.
void stop_helpers(State& s, const std::string& device, const std::string& kind);
// helper_stop {id}.
bool helper_stop(State& s, std::uint64_t id);
void send_feature_state(State& s, const std::string& device, std::string_view kind, std::string_view state,
                        std::string_view note);

}  // namespace j8::app::stream
