// DEVICE:PATH arguments of copies: a path on a device, or a path here.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace j8::client {

struct LocalPath {
  std::string path;
  bool operator==(const LocalPath&) const = default;
};
struct DevicePath {
  std::string device;
  std::string path;  // relative paths are made relative to "~"
  bool operator==(const DevicePath&) const = default;
};
using RemoteSpec = std::variant<LocalPath, DevicePath>;

// Never fails; drive letters, "./x:y", "~/x:y" and "dir/x:y" stay local.
RemoteSpec parse_remote_spec(std::string_view arg);

}  // namespace j8::client
