// The agent program, AI provider and sign-in kind of an agent account, by
// their spellings. Auth also reads "subscription" and writes the main form.
#pragma once

#include "base/json/record.hpp"

namespace j8::records {

// `any` is a value of its own with its own spelling, not a mark for a missing tool.
enum class AcctTool { claude, codex, gemini, any };
enum class Provider { anthropic, openai, google, openrouter, aws_bedrock, gcp_vertex, custom };
enum class Auth { subscription_login, api_key, cloud_profile };

}  // namespace j8::records

template <>
struct j8::json::Enum<j8::records::AcctTool> {
  using E = j8::records::AcctTool;
  static constexpr std::string_view name = "AcctTool";
  // The array takes its length from the rows, so an enumerator added to AcctTool needs its row
  // added here by hand.
  static constexpr auto values = std::array{spelling(E::claude, "claude"), spelling(E::codex, "codex"),
                                            spelling(E::gemini, "gemini"), spelling(E::any, "any")};
};

template <>
struct j8::json::Enum<j8::records::Provider> {
  using E = j8::records::Provider;
  static constexpr std::string_view name = "Provider";
  // The texts for the two cloud providers use a hyphen where the enumerators use an underscore:
  // aws_bedrock is "aws-bedrock" in JSON.
  static constexpr auto values =
      std::array{spelling(E::anthropic, "anthropic"), spelling(E::openai, "openai"), spelling(E::google, "google"),
                 spelling(E::openrouter, "openrouter"), spelling(E::aws_bedrock, "aws-bedrock"),
                 spelling(E::gcp_vertex, "gcp-vertex"), spelling(E::custom, "custom")};
};

template <>
struct j8::json::Enum<j8::records::Auth> {
  using E = j8::records::Auth;
  static constexpr std::string_view name = "Auth";
  // The first text of a row is the one written and a further one is only read, so "subscription"
  // comes in as subscription_login and goes out as "subscription_login".
  static constexpr auto values =
      std::array{spelling(E::subscription_login, "subscription_login", "subscription"),
                 spelling(E::api_key, "api_key"), spelling(E::cloud_profile, "cloud_profile")};
};
