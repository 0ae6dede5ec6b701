// The request bodies of the account routes, read strictly by the HTTP
// layer's JSON body reader.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace j8::daemon::account {

// Only `kind` is a plain string. The other two are optionals, so a text that was not sent stays
// distinct from one sent empty.
struct SigninBody {
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> bootstrap;
};
struct InviteBody {
  std::optional<std::string> name;
};
// The import (`ImportBody`) and the e-mail relink (`RelinkBody`) read alike.
struct ImportBody {
  std::string email;
  std::string bootstrap;  // secret: never logged, audited or echoed
};
struct CloudApproveBody {
  std::string bootstrap;  // secret
};
// Carries no fields: the route looks up which approver to revoke by itself, so the caller has
// nothing to choose.
struct CloudRevokeBody {};
struct ApproveBody {
  std::optional<std::string> confirm;
  std::optional<std::string> pairing_code;
};

}  // namespace j8::daemon::account

// A Record ties the JSON member names to the struct's fields. A new field must be added to the
// struct and to this tuple, since one left out here is not named to the reader and keeps its
// default.
template <>
struct j8::json::Record<j8::daemon::account::SigninBody> {
  using T = j8::daemon::account::SigninBody;
  static constexpr std::string_view name = "SigninBody";
  static constexpr auto members = std::make_tuple(field("kind", &T::kind), field("name", &T::name),
                                                  field("bootstrap", &T::bootstrap));
};
// Like SigninBody's Record, this one declares no deny_unknown; the other Records below all do.
template <>
struct j8::json::Record<j8::daemon::account::InviteBody> {
  using T = j8::daemon::account::InviteBody;
  static constexpr std::string_view name = "InviteBody";
  static constexpr auto members = std::make_tuple(field("name", &T::name));
};
template <>
struct j8::json::Record<j8::daemon::account::ApproveBody> {
  using T = j8::daemon::account::ApproveBody;
  static constexpr std::string_view name = "ApproveBody";
  static constexpr auto members =
      std::make_tuple(field("confirm", &T::confirm), field("pairing_code", &T::pairing_code));
  // Both fields are optional, so a misspelt member such as "pairingcode" would otherwise look like
  // a missing pairing code; with deny_unknown it is refused.
  static constexpr bool deny_unknown = true;
};
template <>
struct j8::json::Record<j8::daemon::account::ImportBody> {
  using T = j8::daemon::account::ImportBody;
  static constexpr std::string_view name = "ImportBody";
  static constexpr auto members = std::make_tuple(field("email", &T::email), field("bootstrap", &T::bootstrap));
  static constexpr bool deny_unknown = true;
};
template <>
struct j8::json::Record<j8::daemon::account::CloudApproveBody> {
  using T = j8::daemon::account::CloudApproveBody;
  static constexpr std::string_view name = "CloudApproveBody";
  static constexpr auto members = std::make_tuple(field("bootstrap", &T::bootstrap));
  static constexpr bool deny_unknown = true;
};
template <>
struct j8::json::Record<j8::daemon::account::CloudRevokeBody> {
  using T = j8::daemon::account::CloudRevokeBody;
  static constexpr std::string_view name = "CloudRevokeBody";
  // An empty tuple together with deny_unknown leaves {} as the one object that fits.
  static constexpr auto members = std::make_tuple();
  static constexpr bool deny_unknown = true;
};
