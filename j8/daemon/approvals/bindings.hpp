// Device-name bindings (caller-ids.json): each device name that has policy
// overrides is tied to the stable node id of the computer they were made
// for. Under a bound name, another node's overrides are suspended. One store
// per daemon; every operation, its save included, runs under one mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace j8::daemon::approvals {

inline constexpr std::string_view kCallerIdsFileName = "caller-ids.json";

// "connect:" and 64 lower-case hex digits (after normalizing): a name derived
// from a device key, never bound or suspended.
bool is_exempt_device_name(std::string_view normalized_name) noexcept;

struct JoinBinding {
  bool bound = false;
  std::optional<std::string> previous;  // the id bound before, if any
};

enum class RebindResult : std::uint8_t { unchanged = 0, changed = 1, save_failed = 2 };

class CallerBindings {
 public:
  // Never fails: an untrusted (logged), missing or malformed file gives an
  // empty store.
  static CallerBindings load(std::filesystem::path path);
  explicit CallerBindings(std::filesystem::path path) : path_(std::move(path)) {}

  // True when the name is bound to another node. Binds (and saves) the name
  // on first use when it has overrides.
  bool overrides_suspended(std::string_view name, std::string_view stable_id, bool has_overrides);
  std::optional<std::string> bound_node(std::string_view name) const;
  // Removes the binding; saves when one was removed.
  void forget(std::string_view name);
  JoinBinding bind_for_join(std::string_view name, std::string_view stable_id,
                            const std::optional<std::string>& expected);
  RebindResult rebind_if_bound_to(std::string_view name, std::string_view expected,
                                  const std::optional<std::string>& new_id);
  // Clears the map, binds every pair with a node id, saves.
  void replace_all(const std::vector<std::pair<std::string, std::string>>& pairs);
  // True when the file was written; failures are logged.
  bool save();

  CallerBindings(CallerBindings&& o) noexcept : path_(std::move(o.path_)), map_(std::move(o.map_)) {}

 private:
  bool save_locked();
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> map_;
};

}  // namespace j8::daemon::approvals
