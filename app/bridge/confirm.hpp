// The native confirmations of the bridge and the texts they show: how a
// target is named in a prompt and how untrusted text is made fit for one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/core/command.hpp"
#include "base/text/label.hpp"

namespace j8::app::bridge {

// How the app names this computer in prompts.
inline constexpr std::string_view kThisComputer = "this PC";

using text::clean_label;

// "this PC", a device's cleaned name, or "another of your devices".
// `unknown_is_self` counts an address Tailscale does not know as this computer.
boost::asio::awaitable<std::string> computer_label(std::string target, bool unknown_is_self);

// A warning dialog with `ok_label` and "Cancel"; true only for OK. Without a
// dialog facility nothing is confirmed.
boost::asio::awaitable<bool> confirm_action(AppContext& app, std::string title, std::string message,
                                            std::string ok_label);

}  // namespace j8::app::bridge
