/*
 * Splits a copy argument at its first colon into device and path, or keeps the whole text as a
 * local path.
 */
#include "j8/client/device_path.hpp"

namespace j8::client {

RemoteSpec parse_remote_spec(std::string_view arg) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) return LocalPath{std::string(arg)};
  std::string_view device = arg.substr(0, colon);
  // One letter is taken for a drive, and an empty name as in :x stays local too.
  if (device.size() < 2) return LocalPath{std::string(arg)};
  if (device.find_first_of("/\\") != std::string_view::npos) return LocalPath{std::string(arg)};
  if (arg.starts_with('~') || arg.starts_with('.')) return LocalPath{std::string(arg)};
  std::string_view rest = arg.substr(colon + 1);
  std::string path;
  // laptop: gives ~, laptop:docs gives ~/docs and laptop:/etc gives /etc.
  if (rest.empty()) path = "~";
  else if (rest.starts_with('/')) path = rest;
  else if (rest.size() >= 2 && (rest.starts_with("~/") || rest.starts_with('\\'))) path = rest;
  else if (rest == "~" || rest == "\\") path = rest;
  else path = "~/" + std::string(rest);
  return DevicePath{std::string(device), std::move(path)};
}

}  // namespace j8::client
