/*
 * Edits the daemon's JSON settings by reading, changing, comparing and writing back, and finds the
 * bundled `j8`. prepare_connect_only_settings hands two small changes to update_settings_file, one
 * file after the other, so a failure in connect.json leaves config.json already changed.
 */
#include "app/bridge/setup_files.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"

namespace j8::app::bridge {

namespace json = boost::json;
namespace stdfs = std::filesystem;

bool update_settings_file(const stdfs::path& path, const std::function<void(json::object&)>& change) {
  std::optional<std::string> text = fs::read_state_file(path, fs::Links::refuse);
  json::object settings;
  if (text) {
    boost::system::error_code ec;
    json::value v = json::parse(*text, ec);
    if (ec || !v.is_object())
      throw j8::Error(fmt::format("{}: is not a JSON object; J8 Remote left it as it is", path.string()));
    settings = std::move(v.as_object());
  }
  // Compared after the change, so an unchanged file is not rewritten; a missing one is written
  // even when `change` does nothing.
  json::object before = settings;
  change(settings);
  if (text && settings == before) return false;
  fs::write_file_atomically(path, j8::json::write_pretty(settings) + "\n");
  return true;
}

bool prepare_connect_only_settings(const stdfs::path& data_dir) {
  struct stat st{};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(data_dir.c_str(), &st) != 0) {
    std::error_code ec;
    stdfs::create_directories(data_dir, ec);
    if (ec) throw j8::Error(fmt::format("cannot create {}: {}", data_dir.string(), ec.message()));
  } else if (!S_ISDIR(st.st_mode)) {
    throw j8::Error(fmt::format("{}: is a link or not a folder; J8 Remote will not write there", data_dir.string()));
  }
  bool changed = update_settings_file(data_dir / "config.json", [](json::object& o) {
    const json::value* v = o.if_contains("connect_only");
    // The string "true" is not equal to the boolean, so it is replaced too.
    if (!v || *v != json::value(true)) o["connect_only"] = true;
  });
  // `|=` runs the second update whatever the first returned; `||` would skip it once config.json
  // had changed.
  changed |= update_settings_file(data_dir / "connect.json", [](json::object& o) {
    const json::value* m = o.if_contains("mode");
    if (!m || (*m != json::value("direct") && *m != json::value("both"))) o["mode"] = "direct";
  });
  return changed;
}

void record_step(std::vector<SetupStep>& report, const std::string& label, bool ok, const std::string& detail) {
  report.push_back(SetupStep{detail, label, ok});
}

std::optional<ResourceProgram> resource_cli_path(const std::optional<stdfs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  // Keeps exists from throwing: a path that cannot be examined counts as absent.
  std::error_code ec;
  stdfs::path plain = *resource_dir / "j8-setup" / "j8";
  if (stdfs::exists(plain, ec)) return ResourceProgram{plain, false};
  stdfs::path packed = *resource_dir / "j8-setup" / "j8.gz";
  if (stdfs::exists(packed, ec)) return ResourceProgram{packed, true};
  return std::nullopt;
}

}  // namespace j8::app::bridge
