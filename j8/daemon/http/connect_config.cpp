#include "j8/daemon/http/connect_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/error/error.hpp"
#include "base/json/record.hpp"

template <>
struct j8::json::Record<j8::daemon::http::ConnectConfig> {
  using C = j8::daemon::http::ConnectConfig;
  static constexpr std::string_view name = "ConnectConfig";
  static constexpr auto members = std::make_tuple(
      field("enabled", &C::enabled, skip_none), field("relay", &C::relay, skip_none),
      field("local_port", &C::local_port, skip_none), field("mode", &C::mode, skip_none),
      field("home_port", &C::home_port, skip_none), field("direct_port", &C::direct_port, skip_none),
      field("join_port", &C::join_port, skip_none), field("mdns", &C::mdns, skip_none),
      field("roster_max_age_s", &C::roster_max_age_s, skip_none),
      field("direct_interfaces", &C::direct_interfaces, skip_none));
};

namespace j8::daemon::http {

namespace {

// The whole file, or none when it does not exist. Any other failure, a
// folder in the file's place among them, is the read's own error.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw std::system_error(err, std::generic_category());
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

ConnectConfig ConnectConfig::load(const std::filesystem::path& data_dir) {
  std::optional<std::string> bytes;
  try {
    bytes = read_whole_file(data_dir / "connect.json");
  } catch (const std::system_error& e) {
    throw Error("cannot read connect.json: " + os_error_text(e.code()));
  }
  if (!bytes) return {};
  try {
    return json::from_json<ConnectConfig>(*bytes);
  } catch (const json::ReadError& e) {
    throw Error(std::string("connect.json is not valid: ") + e.what());
  }
}

std::string_view mode_text(ConnectMode m) {
  switch (m) {
    case ConnectMode::direct: return "direct";
    case ConnectMode::cloud: return "cloud";
    case ConnectMode::both: return "both";
  }
  return "direct";
}

}  // namespace j8::daemon::http
