#include "j8/daemon/http/connect_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

ConnectConfig ConnectConfig::load(const std::filesystem::path& data_dir) {
  auto path = data_dir / "connect.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    if (err == ENOENT) return {};
    throw Error("cannot read connect.json: " + os_error_text(std::error_code(err, std::generic_category())));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw Error("cannot read connect.json: read failed");
  try {
    return json::from_json<ConnectConfig>(bytes.str());
  } catch (const json::ReadError& e) {
    throw Error(std::string("connect.json is not valid: ") + e.what());
  }
}

}  // namespace j8::daemon::http
