/*
 * Names a target for a prompt and asks the person to confirm. daemon_call uses the two in turn:
 * computer_label gives the name for the question, confirm_action shows it. Neither lets a failed
 * lookup or dialog through as an error; they fall back to a general name or to "no".
 */
#include "app/bridge/confirm.hpp"

#include <exception>
#include <optional>

#include "app/bridge/connect.hpp"
#include "app/bridge/link.hpp"
#include "base/text/label.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "platform/tailscale.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;


asio::awaitable<std::string> computer_label(std::string target, bool unknown_is_self) {
  constexpr std::string_view unknown = "another of your devices";
  if (target == "local") co_return std::string(kThisComputer);
  std::optional<std::string> name;
  if (is_connect_target(target)) {
    try {
      auto checking = ensure_daemon_reachable();
      co_await std::move(checking);
    } catch (const std::exception&) {
      co_return std::string(unknown);
    }
    // "connect:" has 8 characters, so the rest is the device id.
    auto asking = connect_device_name(target.substr(8));
    DeviceName found = co_await std::move(asking);
    if (!found.name || text::trim_white_space(*found.name).empty()) co_return std::string(unknown);
    name = found.name;
  } else {
    bool self = false;
    try {
      auto asking = platform::tailscale_status();
      device_records::Status s = co_await std::move(asking);
      if (const auto* node = platform::find_node(s, target)) {
        // Compares addresses, not contents: find_node must have returned the Self record inside
        // `s` itself.
        if (s.Self && node == &*s.Self) self = true;
        else if (!text::trim_white_space(node->HostName).empty()) name = node->HostName;
      }
    } catch (const std::exception&) {
    }
    // A failed Tailscale query also ends here without a name, so `unknown_is_self` decides that
    // case too.
    if (self || (!name && unknown_is_self)) co_return std::string(kThisComputer);
    if (!name) co_return std::string(unknown);
  }
  // Cleaning can leave nothing of a name, hence the second fallback.
  std::string cleaned = clean_label(*name, 48);
  co_return cleaned.empty() ? std::string(unknown) : cleaned;
}

asio::awaitable<bool> confirm_action(AppContext& app, std::string title, std::string message, std::string ok_label) {
  if (app.dialogs == nullptr) co_return false;
  Confirmation question;
  question.title = std::move(title);
  question.message = std::move(message);
  question.ok_label = std::move(ok_label);
  question.cancel_label = "Cancel";
  // A dialog that fails counts as a refusal.
  try {
    auto asking = app.dialogs->confirm(std::move(question));
    co_return co_await std::move(asking);
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace j8::app::bridge
