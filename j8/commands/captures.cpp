// `j8 captures`: a daemon's stored captures, or a screenshot taken now.
#include <boost/json.hpp>
#include <chrono>

#include "base/json/writer.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/media_commands.hpp"
#include "j8/commands/security_commands.hpp"

namespace j8::commands {

boost::asio::awaitable<void> captures_command(j8::cli::CapturesArgs args) {
  auto connecting = client::DaemonClient::connect(args.device);
  client::DaemonClient c = co_await std::move(connecting);
  boost::json::value answer;
  if (args.take) {
    auto taking = c.send_json("POST", "/v1/captures", boost::json::object{}, std::chrono::seconds(60));
    answer = co_await std::move(taking);
  } else {
    client::Query q{{"limit", std::to_string(args.limit)}};
    auto listing = c.get_json("/v1/captures", std::move(q), std::chrono::seconds(30));
    answer = co_await std::move(listing);
  }
  print_out(j8::json::write_pretty(answer) + "\n");
}

}  // namespace j8::commands
