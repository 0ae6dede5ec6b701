// Agent accounts and the whole accounts.json (Data). Read from a parsed JSON
// value (the store converts first-format files before reading); written with
// every member, unset ones as null, the file indented by two spaces. An
// api_key account's key lives in the keystore, never here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"
#include "base/records/account_names.hpp"
#include "base/records/account_profile.hpp"

namespace j8::device_records {

using records::AcctTool;
using records::Auth;
using records::Label;
using records::Provider;
using CloudProfile = records::Cloud;

// Used share of the window in percent (range unchecked; non-finite written
// as null) and the window's reset time as the agent reported it.
using WindowReading = std::pair<double, std::int64_t>;

struct UsageObs {
  std::string observed_at;  // RFC 3339 UTC with milliseconds, "Z"
  std::optional<WindowReading> five_hour;
  std::optional<WindowReading> seven_day;
  bool operator==(const UsageObs&) const = default;

  static UsageObs from_value(const boost::json::value& v);
};

struct Account {
  std::string id;  // "<tool>-system" for this machine's own logins
  AcctTool tool = AcctTool::claude;
  Provider provider = Provider::anthropic;
  Auth auth = Auth::subscription_login;
  std::string label;
  std::optional<Label> org;
  std::optional<Label> workspace;
  std::optional<Label> project;
  std::optional<std::string> base_url;
  std::optional<CloudProfile> cloud;
  std::optional<std::string> key_env;
  std::optional<std::string> base_url_env;
  std::optional<std::string> config_dir;
  std::string created_at;
  std::optional<UsageObs> usage;
  std::vector<std::string> shared_to;
  std::optional<std::string> shared_from;
  bool adopted = false;
  bool operator==(const Account&) const = default;

  static Account from_value(const boost::json::value& v);
};

// The content of accounts.json.
struct Data {
  std::uint32_t version = 0;
  std::vector<Account> accounts;
  std::map<std::string, std::string> defaults;  // tool name -> account id
  bool operator==(const Data&) const = default;

  static Data from_value(const boost::json::value& v);
};

// Throw json::ReadError.
Label read_label(const boost::json::value& v);
CloudProfile read_cloud_profile(const boost::json::value& v);

std::string data_json(const Data& d);  // indented, as accounts.json

}  // namespace j8::device_records

// The object form may leave a window out; the array form must carry both.
template <>
struct j8::json::Record<j8::device_records::UsageObs> {
  using T = j8::device_records::UsageObs;
  static constexpr std::string_view name = "UsageObs";
  static constexpr auto members = std::make_tuple(field("observed_at", &T::observed_at),
                                                  field("five_hour", &T::five_hour),
                                                  field("seven_day", &T::seven_day));
};

template <>
struct j8::json::Record<j8::device_records::Account> {
  using T = j8::device_records::Account;
  static constexpr std::string_view name = "Account";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("tool", &T::tool), field("provider", &T::provider), field("auth", &T::auth),
      field("label", &T::label), field("org", &T::org, defaulted), field("workspace", &T::workspace, defaulted),
      field("project", &T::project, defaulted), field("base_url", &T::base_url, defaulted),
      field("cloud", &T::cloud, defaulted), field("key_env", &T::key_env, defaulted),
      field("base_url_env", &T::base_url_env, defaulted), field("config_dir", &T::config_dir, defaulted),
      field("created_at", &T::created_at, defaulted), field("usage", &T::usage, defaulted),
      field("shared_to", &T::shared_to, defaulted), field("shared_from", &T::shared_from, defaulted),
      field("adopted", &T::adopted, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::Data> {
  using T = j8::device_records::Data;
  static constexpr std::string_view name = "Data";
  static constexpr auto members =
      std::make_tuple(field("version", &T::version, defaulted), field("accounts", &T::accounts, defaulted),
                      field("defaults", &T::defaults, defaulted));
};
