// The element numbers a caller was shown: one snapshot per window and
// session, kept in memory for 600 seconds, so that a later input action can
// name an element by its number. A number resolves only in the caller's own
// session: one agent's numbers never act in another agent's snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "j8/daemon/screen/window_state.hpp"

namespace j8::daemon::screen {

inline constexpr std::chrono::seconds kSnapshotAgeLimit{600};

struct ElementSnapshot {
  WindowIdentity window;
  std::string snapshot_id;
  std::vector<WindowElement> elements;
  std::string session;
  std::chrono::steady_clock::time_point taken_at;
};

ElementSnapshot snapshot_of(const AxWindowState& state);

// bad_request: the element's token is gone and it was not found again.
ApiError stale_element_error(std::uint32_t number);

struct ResolvedElement {
  WindowIdentity window;
  WindowElement element;
  std::string session;
};

// Thread-safe; every operation holds the one lock only for its map work.
class ElementSnapshots {
 public:
  using Clock = std::chrono::steady_clock;

  void store(ElementSnapshot snapshot);
  // bad_request with the text that says what to do next.
  ResolvedElement resolve(std::uint32_t number, std::optional<std::uint32_t> window, const std::string& session,
                          Clock::time_point now = Clock::now()) const;
  // The session's young snapshot of the window, for a click's hit check.
  std::optional<std::vector<WindowElement>> recent_elements(std::uint32_t window, const std::string& session,
                                                            Clock::time_point now = Clock::now()) const;
  // Gives the session's snapshot of the window the tokens and rectangles of
  // the same elements in `fresh` (empty tokens where none matches) and
  // answers the element `number` when it still has a token.
  std::optional<WindowElement> relocate(std::uint32_t window, const std::string& session, const AxWindowState& fresh,
                                        std::uint32_t number);
  // All of it, at a kill-switch engage.
  void clear();

 private:
  using Key = std::pair<std::uint32_t, std::string>;
  mutable std::mutex mu_;
  std::map<Key, ElementSnapshot> snapshots_;
  std::map<std::string, std::uint32_t> session_windows_;
};

}  // namespace j8::daemon::screen
