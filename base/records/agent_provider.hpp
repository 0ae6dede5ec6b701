// Records nested in an agent provider entry, and the permission mode an
// agent runs under. All members are always written (null when absent).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace j8::records {

// The update command is optional because a version can be too old without a known command to
// update it; the minimum version is plain text and is not parsed here.
struct ProviderTooOld {
  std::string min_version;
  std::optional<std::string> update_command;
};

// The plain flags start as false, so a capability nobody has set counts as not supported.
struct AcpCapabilities {
  std::string verified_version;
  bool load_session = false;
  bool list = false;
  bool resume = false;
  bool fork = false;
  bool close = false;
  // `delete` is a C++ keyword, so the member has a short name and the table below gives it its
  // JSON name.
  bool del = false;  // "delete"
  // Three states: true, false, and unset for not known, which is written as null and must not be
  // read as false.
  std::optional<bool> list_works_signed_out;
  std::vector<std::string> auth_methods;
};

struct AcpLocal {
  std::string registry_id;
  std::vector<std::string> args;
  bool adapter = false;
  bool usable = false;
  std::optional<std::string> registry_version;
  // Unset means that no capabilities are known for this agent, which differs from a record whose
  // flags are all false.
  std::optional<AcpCapabilities> known_capabilities;
};

// `default_` carries an underscore because the bare word is a C++ keyword; its JSON text is
// "default".
enum class PermissionMode { plan, default_, accept_edits, bypass };

// The "status" of a headless agent job.
enum class JobStatus { starting, running, waiting, done, failed, stopped };

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::ProviderTooOld> {
  using T = j8::records::ProviderTooOld;
  static constexpr std::string_view name = "ProviderTooOld";
  // The JSON names are spelled out here in camelCase, so renaming a C++ member leaves the output
  // as it is, while changing a string changes what readers get.
  static constexpr auto members =
      std::make_tuple(field("minVersion", &T::min_version), field("updateCommand", &T::update_command));
};

template <>
struct j8::json::Record<j8::records::AcpCapabilities> {
  using T = j8::records::AcpCapabilities;
  static constexpr std::string_view name = "AcpCapabilities";
  static constexpr auto members = std::make_tuple(
      field("verifiedVersion", &T::verified_version), field("loadSession", &T::load_session),
      field("list", &T::list), field("resume", &T::resume), field("fork", &T::fork), field("close", &T::close),
      field("delete", &T::del), field("listWorksSignedOut", &T::list_works_signed_out),
      field("authMethods", &T::auth_methods));
};

template <>
struct j8::json::Record<j8::records::AcpLocal> {
  using T = j8::records::AcpLocal;
  static constexpr std::string_view name = "AcpLocal";
  // `known_capabilities` nests a whole AcpCapabilities object, written through that type's own
  // table above.
  static constexpr auto members = std::make_tuple(
      field("registryId", &T::registry_id), field("args", &T::args), field("adapter", &T::adapter),
      field("usable", &T::usable), field("registryVersion", &T::registry_version),
      field("knownCapabilities", &T::known_capabilities));
};

template <>
struct j8::json::Enum<j8::records::PermissionMode> {
  using E = j8::records::PermissionMode;
  static constexpr std::string_view name = "PermissionMode";
  // The texts mix plain words with camelCase: accept_edits is "acceptEdits", the same text session
  // modes use.
  static constexpr auto values = std::array{spelling(E::plan, "plan"), spelling(E::default_, "default"),
                                            spelling(E::accept_edits, "acceptEdits"), spelling(E::bypass, "bypass")};
};

template <>
struct j8::json::Enum<j8::records::JobStatus> {
  using E = j8::records::JobStatus;
  static constexpr std::string_view name = "JobStatus";
  static constexpr auto values =
      std::array{spelling(E::starting, "starting"), spelling(E::running, "running"), spelling(E::waiting, "waiting"),
                 spelling(E::done, "done"), spelling(E::failed, "failed"), spelling(E::stopped, "stopped")};
};
