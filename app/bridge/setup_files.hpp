// What the daemon set-up does to files: the daemon's settings turned to
// connect-only, a step of the set-up report, and the copy of `j8` among the
// app's resources.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace j8::app::bridge {

// Applies `change` to the JSON object of the settings file at `path` (none:
// an empty object) and writes it back, atomically and as pretty JSON, only
// when it changed. Throws j8::Error for a link, a file that is not a JSON
// object (left as it is) or a failed write.
bool update_settings_file(const std::filesystem::path& path, const std::function<void(boost::json::object&)>& change);

// "connect_only": true in config.json and "mode" "direct" in connect.json
// (unless it is "direct" or "both"), in the daemon's data folder, which is
// made when missing and refused when it is a link or not a folder
// ("<folder>: is a link or not a folder; J8 Remote will not write there").
// Whether a file was rewritten; throws j8::Error with the first failure,
// after which nothing more is written.
bool prepare_connect_only_settings(const std::filesystem::path& data_dir);

struct SetupStep {
  std::string detail;
  std::string label;
  bool ok = false;
};
// Appends the step of an outcome (a detail on success, an error text on
// failure) and passes the outcome on.
void record_step(std::vector<SetupStep>& report, const std::string& label, bool ok, const std::string& detail);

struct ResourceProgram {
  std::filesystem::path path;
  bool compressed = false;
};
// "j8-setup/j8" in the resource folder, else "j8-setup/j8.gz"; none without
// either (or without a resource folder).
std::optional<ResourceProgram> resource_cli_path(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace j8::app::bridge
