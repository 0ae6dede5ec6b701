// The usage API's settings, prices, alerts and history routes over the
// daemon's usage tracker, which the handlers hold for as long as the
// router lives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::usage {

class UsageTracker;

// The trimmed name, or none when it is empty, longer than 200 characters
// or holds a control character.
std::optional<std::string> validate_model_name(std::string_view name);

// Binds usage_settings_get, usage_settings_put, usage_prices,
// usage_price_put, usage_price_delete, usage_alerts, usage_history_delete
// and usage_summary. `account_for_home` names the agent account of a login
// home (provider, real path, default flag); empty: none.
void bind_usage_routes(http::Router& router, std::shared_ptr<UsageTracker> tracker,
                       std::function<std::optional<std::string>(std::string_view, const std::string&, bool)>
                           account_for_home);

}  // namespace j8::daemon::usage
