// The page's tailnet list: `tailscale status --json` read into this computer
// first, then the person's other computers by name.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace j8::app::bridge {

// The TailscaleStatus answer of `status_json` (the program's output) for
// the program at `binary`; throws "tailscale_stopped: ..." for a backend
// that is not running and "tailscale_error: <stderr>" for output that is
// not JSON.
boost::json::value tailscale_status_answer(std::string_view binary, std::string_view status_json,
                                           std::string_view stderr_text);

// Finds and runs Tailscale (8 s); "tailscale_missing: ...",
// "tailscale_timeout: ...", "tailscale_error: ..." or the answer above.
boost::asio::awaitable<boost::json::value> tailscale_status_command();

}  // namespace j8::app::bridge
