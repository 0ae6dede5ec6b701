#include "j8/daemon/screen/element_snapshots.hpp"

#include <cmath>

#include <fmt/format.h>


namespace j8::daemon::screen {

namespace {

bool too_old(ElementSnapshots::Clock::time_point taken, ElementSnapshots::Clock::time_point now) {
  return now > taken && now - taken >= kSnapshotAgeLimit;
}

ApiError no_snapshot_for(std::uint32_t window) {
  return ApiError::bad_request(fmt::format("no snapshot for window {}: call GET /v1/ax?window={} first", window, window));
}

}  // namespace

ApiError stale_element_error(std::uint32_t number) {
  return ApiError::bad_request(fmt::format(
      "element {} is stale (the window changed and it could not be found again); call GET /v1/ax again for fresh "
      "numbers",
      number));
}

ElementSnapshot snapshot_of(const AxWindowState& state) {
  return ElementSnapshot{static_cast<const WindowIdentity&>(state), state.snapshot_id, state.elements, state.session,
                         state.taken_at};
}

void ElementSnapshots::store(ElementSnapshot snapshot) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  Key key{snapshot.window.window_id, snapshot.session};
  session_windows_[snapshot.session] = key.first;
  std::erase_if(snapshots_, [&](const auto& kv) { return too_old(kv.second.taken_at, now); });
  snapshots_.insert_or_assign(std::move(key), std::move(snapshot));
}

ResolvedElement ElementSnapshots::resolve(std::uint32_t number, std::optional<std::uint32_t> window,
                                          const std::string& session, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!window) {
    auto sw = session_windows_.find(session);
    if (sw == session_windows_.end()) {
      throw ApiError::bad_request(
          "no element snapshot yet: call GET /v1/ax (or a labeled screenshot) first, then use the element numbers");
    }
    window = sw->second;
  }
  auto it = snapshots_.find(Key{*window, session});
  if (it == snapshots_.end()) throw no_snapshot_for(*window);
  const ElementSnapshot& snap = it->second;
  if (too_old(snap.taken_at, now)) throw ApiError::bad_request("that snapshot is too old; call GET /v1/ax again");
  for (const auto& e : snap.elements) {
    if (e.n != number) continue;
    if (e.element_token.empty()) throw stale_element_error(number);
    return ResolvedElement{snap.window, e, snap.session};
  }
  throw ApiError::bad_request(fmt::format("element {} is not in the latest snapshot of window {} ({} elements)", number,
                                          snap.window.window_id, snap.elements.size()));
}

std::optional<std::vector<WindowElement>> ElementSnapshots::recent_elements(std::uint32_t window,
                                                                            const std::string& session,
                                                                            Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = snapshots_.find(Key{window, session});
  if (it == snapshots_.end() || too_old(it->second.taken_at, now)) return std::nullopt;
  return it->second.elements;
}

std::optional<WindowElement> ElementSnapshots::relocate(std::uint32_t window, const std::string& session,
                                                        const AxWindowState& fresh, std::uint32_t number) {
  std::lock_guard lock(mu_);
  auto it = snapshots_.find(Key{window, session});
  if (it == snapshots_.end()) return std::nullopt;
  ElementSnapshot& snap = it->second;
  auto centre = [](const WindowElement& e) { return std::pair{e.x + 0.5 * e.w, e.y + 0.5 * e.h}; };
  for (auto& old : snap.elements) {
    auto [ox, oy] = centre(old);
    const WindowElement* best = nullptr;
    double best_d = 0;
    for (const auto& c : fresh.elements) {
      if (c.role != old.role || c.label != old.label) continue;
      auto [cx, cy] = centre(c);
      double d = std::hypot(cx - ox, cy - oy);
      if (old.label.empty() && d > 24) continue;
      if (!best || d < best_d) {
        best = &c;
        best_d = d;
      }
    }
    if (best) {
      old.element_token = best->element_token;
      old.x = best->x;
      old.y = best->y;
      old.w = best->w;
      old.h = best->h;
    } else {
      old.element_token.clear();
    }
  }
  snap.snapshot_id = fresh.snapshot_id;
  for (const auto& e : snap.elements) {
    if (e.n == number && !e.element_token.empty()) return e;
  }
  return std::nullopt;
}

void ElementSnapshots::clear() {
  std::lock_guard lock(mu_);
  snapshots_.clear();
  session_windows_.clear();
}

}  // namespace j8::daemon::screen
