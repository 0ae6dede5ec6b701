// Records shared by the json tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/record.hpp"

namespace jt {

// The three enums hold no JSON text themselves; the Enum tables further down pair each enumerator
// with its spelling.
enum class Mode { allow, ask, deny };
enum class Auth { subscription_login, api_key, cloud_profile };
enum class Scope { view, observe, files, admin };

struct Label {
  std::optional<std::string> label;
  std::optional<std::string> id;
};

// Shows the different member options side by side: b and mode are marked defaulted, a and c carry
// no option. Because c lacks skip_none, an empty c is written as null rather than left out.
struct Foo {
  std::uint32_t a = 0;
  std::string b = "dflt";
  std::optional<std::int64_t> c;
  Mode mode = Mode::ask;
};

struct Strict {
  std::optional<std::string> thread_id;
  std::optional<bool> tools;
};

struct Start {
  std::string tool;
  std::string prompt;
  std::vector<std::string> fallback_accounts;
  std::optional<Label> org;
  std::optional<Auth> auth;
};

// One member of type T, for tables over member types.
template <class T>
struct One {
  // The braces value-initialise v, so One<int>{} holds 0 and not an indeterminate value.
  T v{};
};

}  // namespace jt

// These specialisations sit at global scope because an explicit specialisation must be declared in
// a namespace that encloses the template, and jt does not enclose j8::json.
template <>
struct j8::json::Enum<jt::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr auto values = std::array{spelling(jt::Mode::allow, "allow"), spelling(jt::Mode::ask, "ask"),
                                            spelling(jt::Mode::deny, "deny")};
};
template <>
struct j8::json::Enum<jt::Auth> {
  static constexpr std::string_view name = "Auth";
  // This enumerator is given two spellings, while the other two have one each.
  static constexpr auto values = std::array{spelling(jt::Auth::subscription_login, "subscription_login", "subscription"),
                                            spelling(jt::Auth::api_key, "api_key"),
                                            spelling(jt::Auth::cloud_profile, "cloud_profile")};
};
template <>
struct j8::json::Enum<jt::Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr auto values = std::array{spelling(jt::Scope::view, "view"), spelling(jt::Scope::observe, "observe"),
                                            spelling(jt::Scope::files, "files"), spelling(jt::Scope::admin, "admin")};
};
template <>
struct j8::json::Record<jt::Label> {
  static constexpr std::string_view name = "Label";
  static constexpr auto members =
      std::make_tuple(field("label", &jt::Label::label, skip_none), field("id", &jt::Label::id, skip_none));
};
template <>
struct j8::json::Record<jt::Foo> {
  static constexpr std::string_view name = "Foo";
  static constexpr auto members = std::make_tuple(field("a", &jt::Foo::a), field("b", &jt::Foo::b, defaulted),
                                                  field("c", &jt::Foo::c), field("mode", &jt::Foo::mode, defaulted));
};
// JSON names and C++ names differ here: thread_id is listed as "threadId" and tools as "j8Tools",
// each with its snake case form as an alias.
template <>
struct j8::json::Record<jt::Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr auto members =
      std::make_tuple(field("threadId", &jt::Strict::thread_id, alias("thread_id"), skip_none),
                      field("j8Tools", &jt::Strict::tools, alias("j8_tools"), skip_none));
  // Of the records in this header, only Strict sets this flag.
  static constexpr bool deny_unknown = true;
};
template <>
struct j8::json::Record<jt::Start> {
  static constexpr std::string_view name = "Start";
  // The skip option follows the member's type: skip_empty for the vector, skip_none for the two
  // optionals. tool and prompt have neither, so they are written even when they are empty strings.
  static constexpr auto members = std::make_tuple(
      field("tool", &jt::Start::tool), field("prompt", &jt::Start::prompt),
      field("fallback_accounts", &jt::Start::fallback_accounts, defaulted, skip_empty),
      field("org", &jt::Start::org, defaulted, skip_none), field("auth", &jt::Start::auth, defaulted, skip_none));
};
// A partial specialisation, so one table serves One<double>, One<__int128> and other member types
// without an entry for each.
template <class T>
struct j8::json::Record<jt::One<T>> {
  static constexpr std::string_view name = "One";
  static constexpr auto members = std::make_tuple(field("v", &jt::One<T>::v));
};
