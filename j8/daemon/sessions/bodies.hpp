// The request bodies of the agent-session routes. Every member is optional
// unless said otherwise; null counts as absent; unknown and repeated
// members are refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/records/agent_session.hpp"
#include "base/records/request_records.hpp"

namespace j8::daemon::sessions {

struct StartBody {
  std::optional<std::string> provider;
  std::optional<std::string> cwd;
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> account;
  std::optional<std::string> title;
  std::optional<bool> j8_tools;
  std::optional<bool> use_device_settings;
  std::optional<records::ResumeRef> resume;
  std::optional<bool> fork;
};

struct PromptBody {
  std::string text;
  std::vector<records::PromptImage> images;
};

struct ConfigBody {
  std::string id;
  std::string value;
};

}  // namespace j8::daemon::sessions

template <>
struct j8::json::Record<j8::daemon::sessions::StartBody> {
  using T = j8::daemon::sessions::StartBody;
  static constexpr std::string_view name = "StartBody";
  static constexpr auto members = std::make_tuple(
      field("provider", &T::provider, defaulted, skip_none), field("cwd", &T::cwd, defaulted, skip_none),
      field("mode", &T::mode, defaulted, skip_none), field("model", &T::model, defaulted, skip_none),
      field("effort", &T::effort, defaulted, skip_none), field("account", &T::account, defaulted, skip_none),
      field("title", &T::title, defaulted, skip_none),
      field("j8Tools", &T::j8_tools, alias("j8_tools"), defaulted, skip_none),
      field("useDeviceSettings", &T::use_device_settings, alias("use_device_settings"), defaulted, skip_none),
      field("resume", &T::resume, defaulted, skip_none), field("fork", &T::fork, defaulted, skip_none));
  static constexpr bool deny_unknown = true;
};

template <>
struct j8::json::Record<j8::daemon::sessions::PromptBody> {
  using T = j8::daemon::sessions::PromptBody;
  static constexpr std::string_view name = "PromptBody";
  static constexpr auto members =
      std::make_tuple(field("text", &T::text, defaulted), field("images", &T::images, defaulted));
  static constexpr bool deny_unknown = true;
};

template <>
struct j8::json::Record<j8::daemon::sessions::ConfigBody> {
  using T = j8::daemon::sessions::ConfigBody;
  static constexpr std::string_view name = "ConfigBody";
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("value", &T::value));
  static constexpr bool deny_unknown = true;
};
