/*
 * Reports where the running executable lives and answers a permission request that asks the system
 * for nothing. A request checks its argument first and then extends the same report, so both
 * answers share their fields.
 */
#include "j8/daemon/machine/permissions.hpp"

#include <filesystem>

#include <boost/json.hpp>

#include "base/error/error.hpp"

namespace j8::daemon::machine {

boost::json::object permissions_report() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link throws nothing: the path is emptied, the walk below does not start, and the
  // name falls back to "j8".
  if (ec) exe.clear();
  std::optional<std::filesystem::path> bundle;
  // Finds the nearest enclosing bundle: /x/J8.app/Contents/MacOS/j8 gives /x/J8.app. The root
  // check is needed because the root is its own parent.
  for (auto p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.filename().string().ends_with(".app")) {
      bundle = p;
      break;
    }
  }
  boost::json::object o;
  o["os"] = "linux";
  o["screen_recording"] = "n/a";
  o["accessibility"] = "n/a";
  std::string stem = exe.stem().string();
  o["name"] = bundle ? "J8" : stem.empty() ? "j8" : stem;
  o["exe"] = exe.string();
  o["bundle"] = bundle ? boost::json::value(bundle->string()) : boost::json::value(nullptr);
  o["in_app_bundle"] = bundle.has_value();
  boost::json::object panes;
  panes["screen_recording"] = "System Settings > Privacy & Security > Screen & System Audio Recording";
  panes["accessibility"] = "System Settings > Privacy & Security > Accessibility";
  o["panes"] = std::move(panes);
  return o;
}

boost::json::object permissions_request(const PermissionsQuery& q) {
  // A missing `only` counts as "all", and the answer echoes it that way.
  std::string only = q.only.value_or("all");
  if (only != "screen_recording" && only != "accessibility" && only != "all") {
    throw ApiError::bad_request("only must be screen_recording, accessibility or all");
  }
  // Nothing to ask for here: this system has no such switches.
  auto o = permissions_report();
  o["requested"] = only;
  o["note"] =
      "macOS shows its own prompt for anything that is missing and lists J8 in System Settings; switch it on there. "
      "Screen Recording may need the helper restarted afterwards.";
  return o;
}

}  // namespace j8::daemon::machine
