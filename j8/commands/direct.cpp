#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/connect_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "platform/machine_kind.hpp"
#include "remote/net/z8uze/codes.hpp"

namespace j8::commands {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string direct_init_text(const json::value& answer) {
  static const json::object kEmpty;
  const auto& o = answer.is_object() ? answer.as_object() : kEmpty;
  auto field = [&](std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("-");
  };
  return fmt::format(
      "This computer is now the home of your J8 account (Z8 Idadar, home network only).\n"
      "Account        {}\n"
      "This computer  {} ({})\n"
      "Fingerprint    {}\n"
      "Next: choose \"Add computer\" in Z8 Ozez here, then run `j8 account join` on the other computer with the code "
      "it shows.\n",
      field("account_id"), field("name"), field("device_id"), field("fingerprint"));
}

boost::asio::awaitable<void> direct_command(j8::cli::DirectArgs args) {
  const auto& init = std::get<j8::cli::direct::Init>(args.command);
  if (init.name && !z8uze::valid_device_name(*init.name)) {
    throw j8::Error("--name: 1 to 64 characters, no control characters");
  }
  json::object body;
  if (init.name) body["name"] = *init.name;
  auto c = co_await client::DaemonClient::local();
  try {
    const std::string info = "/v1/info";
    co_await c.get_json(info, client::Query{}, 15s);
  } catch (const client::ApiFailure&) {
    // It answers; its refusal of this one look does not matter here.
  } catch (...) {
    throw j8::Error("J8 is not running on this computer (start it, then try again)");
  }
  if (::isatty(STDERR_FILENO)) {
    const std::string line =
        fmt::format("Setting up your J8 account: confirm it on this computer's screen ({}). Waiting...\n",
                    platform::sign_in_choices(platform::kThisMachine, "your account password"));
    std::fputs(line.c_str(), stderr);
  }
  auto answer = co_await c.send_json(std::string("POST"), std::string("/v1/account/direct/init"), json::value(body), 150s);
  print_out(init.json ? j8::json::write_pretty(answer) + "\n" : direct_init_text(answer));
}

}  // namespace j8::commands
