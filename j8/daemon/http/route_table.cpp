#include "j8/daemon/http/route_table.hpp"

#include <array>

namespace j8::daemon::http {
namespace {

using route_rows::kRoutes;

bool is_wildcard(std::string_view seg) {
  return seg.size() >= 2 && seg.substr(0, 2) == "{*" && seg.back() == '}';
}
bool is_param(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Splits off the segment before the next '/', without copying.
struct Segments {
  std::string_view rest;
  bool done = false;
  bool next(std::string_view& seg) {
    if (done) return false;
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      seg = rest;
      done = true;
    } else {
      seg = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
    }
    return true;
  }
};

}  // namespace

std::string_view scope_name(Scope s) noexcept {
  constexpr std::array<std::string_view, kScopeCount> names{
      "view", "observe", "files", "files_write", "run", "control", "agents", "admin"};
  return names[static_cast<std::size_t>(s)];
}

std::span<const RouteEntry, kRouteCount> route_table() noexcept { return kRoutes; }

bool path_matches(std::string_view tmpl, std::string_view path) noexcept {
  Segments t{tmpl}, p{path};
  std::string_view ts, ps;
  while (true) {
    bool has_t = t.next(ts);
    bool has_p = p.next(ps);
    if (!has_t || !has_p) return has_t == has_p;
    if (is_wildcard(ts)) {
      // A non-empty segment, or an empty one with more after it.
      return !ps.empty() || !p.done;
    }
    if (is_param(ts)) {
      if (ps.empty()) return false;
    } else if (ts != ps) {
      return false;
    }
  }
}

const RouteEntry* route_lookup(Method method, std::string_view path) noexcept {
  if (method == Method::head) method = Method::get;
  if (method == Method::other) return nullptr;
  for (const auto& e : kRoutes) {
    if (e.method == method && path_matches(e.path, path)) return &e;
  }
  return nullptr;
}

bool path_known(std::string_view path) noexcept {
  for (const auto& e : kRoutes) {
    if (path_matches(e.path, path)) return true;
  }
  return false;
}

const RouteEntry* route_by_name(std::string_view name) noexcept {
  for (const auto& e : kRoutes) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace j8::daemon::http
