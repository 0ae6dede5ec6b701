// The JSON request bodies of the daemon's routes, each a plain struct with
// one member table. Readers check JSON forms only; values are the handlers'.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/device_records/policy.hpp"
#include "base/json/record.hpp"
#include "base/records/account_names.hpp"
#include "base/records/account_profile.hpp"
#include "base/records/agent_provider.hpp"
#include "base/records/request_records.hpp"
#include "base/records/window_input.hpp"
#include "j8/daemon/http/route_table.hpp"

namespace j8::daemon::http {

// ---- account API (/v1/account/*) ----

struct SigninBody {
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> bootstrap;
};
struct InviteBody {
  std::optional<std::string> name;
};
struct DirectInitBody {
  std::optional<std::string> name;
};
struct ApproveBody {
  std::optional<std::string> confirm;
  std::optional<std::string> pairing_code;
};
struct SignApprovalBody {
  std::string device;
  std::string approval_id;
  std::string decision;
};
// The account import's body (not the agent-account import's).
struct AccountImportBody {
  std::string email;
  std::string bootstrap;
};
struct RelinkBody {
  std::string email;
  std::string bootstrap;
};
struct CloudApproveBody {
  std::string bootstrap;
};
struct CloudRevokeBody {};

// ---- headless agent runs ----

// The names these bodies share with stored records are those records'.
using records::JobTool;
using records::PermissionMode;
using JobPlacement = records::Placement;

struct StartBody {
  JobTool tool = JobTool::claude;
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> account;
  std::optional<PermissionMode> permission_mode;
  std::optional<std::string> org;
  std::vector<std::string> fallback_accounts;
  std::optional<JobPlacement> placement;
  std::optional<std::string> target_device;
};
struct MessageBody {
  std::string prompt;
};
struct PromptImage {
  std::string mime;
  std::string data;
  std::optional<std::string> name;
};

// ---- voice ----

struct VoiceCreateBody {
  std::string mode;
  std::optional<std::uint32_t> frame_ms;
  std::optional<std::int32_t> bitrate;
  std::optional<bool> fec;
  std::optional<std::string> replaces;
};

// ---- agent accounts ----

using records::AcctTool;
using records::Auth;
using records::Cloud;
using records::Label;
using records::Provider;
struct CreateAccountBody {
  AcctTool tool = AcctTool::claude;
  std::string label;
  std::optional<Auth> kind;
  std::optional<Auth> auth;
  std::optional<Provider> provider;
  std::optional<std::string> api_key;
  std::optional<Label> org;
  std::optional<Label> workspace;
  std::optional<Label> project;
  std::optional<std::string> base_url;
  std::optional<Cloud> cloud;
  std::optional<std::string> key_env;
  std::optional<std::string> base_url_env;
  std::optional<std::string> adopt_home;
};
// The agent-account import's body.
struct AgentImportBody {
  CreateAccountBody account;
  std::optional<std::string> api_key;
  std::string from_device;
};
struct ShareBody {
  std::string device;
};

// ---- policy and stream pairing ----

using PolicyMode = records::Mode;
using ScopeModes = std::map<Scope, PolicyMode>;
using device_records::PolicyUpdate;
struct PairBody {
  std::string pin;
  std::optional<std::string> name;
  std::optional<std::string> client_id;
};

// ---- file transfer ----

struct StartReq {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> chunk_size;
  bool fresh = false;
};
struct FinishReq {
  std::optional<std::string> blake3;
  std::optional<std::uint64_t> mtime_ns;
};
struct BundleReq {
  std::string root;
  std::vector<std::string> files;
};

// ---- input and clipboard ----

using records::InputAction;
using records::Motion;

struct InputBody {
  InputAction action = InputAction::click;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> to_x;
  std::optional<double> to_y;
  std::optional<std::int64_t> dx;
  std::optional<std::int64_t> dy;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> keys;
  std::optional<std::uint32_t> element;
  std::optional<std::uint32_t> window;
  bool background = false;
  std::optional<std::string> agent;
  Motion motion = Motion::fast;
};
// The clipboard's body (not the stay-awake settings').
struct ClipboardPutBody {
  std::optional<std::string> text;
  std::optional<std::string> image_png_b64;
};

}  // namespace j8::daemon::http

namespace j8::json {

#define J8_RECORD(T, NAME, DENY, ...)                                  \
  template <>                                                          \
  struct Record<T> {                                                   \
    static constexpr std::string_view name = NAME;                     \
    static constexpr bool deny_unknown = DENY;                         \
    static constexpr auto members = std::make_tuple(__VA_ARGS__);      \
  }

namespace h = j8::daemon::http;

// Optional members marked `defaulted` may be left off the end of the array
// form; the others must stand there (null for none).
J8_RECORD(h::SigninBody, "SigninBody", false, field("kind", &h::SigninBody::kind),
          field("name", &h::SigninBody::name, defaulted),
          field("bootstrap", &h::SigninBody::bootstrap, defaulted));
J8_RECORD(h::InviteBody, "InviteBody", false, field("name", &h::InviteBody::name, defaulted));
J8_RECORD(h::DirectInitBody, "DirectInitBody", true, field("name", &h::DirectInitBody::name, defaulted));
J8_RECORD(h::ApproveBody, "ApproveBody", true, field("confirm", &h::ApproveBody::confirm, defaulted),
          field("pairing_code", &h::ApproveBody::pairing_code, defaulted));
J8_RECORD(h::SignApprovalBody, "SignApprovalBody", true, field("device", &h::SignApprovalBody::device),
          field("approval_id", &h::SignApprovalBody::approval_id),
          field("decision", &h::SignApprovalBody::decision));
J8_RECORD(h::AccountImportBody, "ImportBody", true, field("email", &h::AccountImportBody::email),
          field("bootstrap", &h::AccountImportBody::bootstrap));
J8_RECORD(h::RelinkBody, "RelinkBody", true, field("email", &h::RelinkBody::email),
          field("bootstrap", &h::RelinkBody::bootstrap));
J8_RECORD(h::CloudApproveBody, "CloudApproveBody", true, field("bootstrap", &h::CloudApproveBody::bootstrap));
template <>
struct Record<h::CloudRevokeBody> {
  static constexpr std::string_view name = "CloudRevokeBody";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple<>();
};

J8_RECORD(h::StartBody, "StartBody", false, field("tool", &h::StartBody::tool),
          field("prompt", &h::StartBody::prompt), field("cwd", &h::StartBody::cwd, defaulted),
          field("account", &h::StartBody::account, defaulted),
          field("permission_mode", &h::StartBody::permission_mode, defaulted),
          field("org", &h::StartBody::org, defaulted),
          field("fallback_accounts", &h::StartBody::fallback_accounts, defaulted),
          field("placement", &h::StartBody::placement, defaulted),
          field("target_device", &h::StartBody::target_device, defaulted));
J8_RECORD(h::MessageBody, "MessageBody", false, field("prompt", &h::MessageBody::prompt));
J8_RECORD(h::PromptImage, "PromptImage", false, field("mime", &h::PromptImage::mime),
          field("data", &h::PromptImage::data), field("name", &h::PromptImage::name, defaulted));

J8_RECORD(h::VoiceCreateBody, "CreateBody", false, field("mode", &h::VoiceCreateBody::mode),
          field("frame_ms", &h::VoiceCreateBody::frame_ms, defaulted),
          field("bitrate", &h::VoiceCreateBody::bitrate, defaulted),
          field("fec", &h::VoiceCreateBody::fec, defaulted),
          field("replaces", &h::VoiceCreateBody::replaces, defaulted));

J8_RECORD(h::CreateAccountBody, "CreateAccountBody", false, field("tool", &h::CreateAccountBody::tool),
          field("label", &h::CreateAccountBody::label),
          field("kind", &h::CreateAccountBody::kind, defaulted),
          field("auth", &h::CreateAccountBody::auth, defaulted),
          field("provider", &h::CreateAccountBody::provider, defaulted),
          field("api_key", &h::CreateAccountBody::api_key, defaulted),
          field("org", &h::CreateAccountBody::org, defaulted),
          field("workspace", &h::CreateAccountBody::workspace, defaulted),
          field("project", &h::CreateAccountBody::project, defaulted),
          field("base_url", &h::CreateAccountBody::base_url, defaulted),
          field("cloud", &h::CreateAccountBody::cloud, defaulted),
          field("key_env", &h::CreateAccountBody::key_env, defaulted),
          field("base_url_env", &h::CreateAccountBody::base_url_env, defaulted),
          field("adopt_home", &h::CreateAccountBody::adopt_home, defaulted));
J8_RECORD(h::AgentImportBody, "ImportBody", false, field("account", &h::AgentImportBody::account),
          field("api_key", &h::AgentImportBody::api_key, defaulted),
          field("from_device", &h::AgentImportBody::from_device, defaulted));
J8_RECORD(h::ShareBody, "ShareBody", false, field("device", &h::ShareBody::device));

J8_RECORD(h::PairBody, "PairBody", false, field("pin", &h::PairBody::pin),
          field("name", &h::PairBody::name, defaulted),
          field("client_id", &h::PairBody::client_id, defaulted));

J8_RECORD(h::StartReq, "StartReq", false, field("path", &h::StartReq::path), field("size", &h::StartReq::size),
          field("chunk_size", &h::StartReq::chunk_size), field("fresh", &h::StartReq::fresh, defaulted));
J8_RECORD(h::FinishReq, "FinishReq", false, field("blake3", &h::FinishReq::blake3),
          field("mtime_ns", &h::FinishReq::mtime_ns));
J8_RECORD(h::BundleReq, "BundleReq", false, field("root", &h::BundleReq::root),
          field("files", &h::BundleReq::files));

J8_RECORD(h::InputBody, "InputBody", false, field("action", &h::InputBody::action),
          field("x", &h::InputBody::x), field("y", &h::InputBody::y), field("to_x", &h::InputBody::to_x),
          field("to_y", &h::InputBody::to_y), field("dx", &h::InputBody::dx), field("dy", &h::InputBody::dy),
          field("text", &h::InputBody::text), field("keys", &h::InputBody::keys),
          field("element", &h::InputBody::element), field("window", &h::InputBody::window),
          field("background", &h::InputBody::background, defaulted), field("agent", &h::InputBody::agent),
          field("motion", &h::InputBody::motion, defaulted));
J8_RECORD(h::ClipboardPutBody, "PutBody", false, field("text", &h::ClipboardPutBody::text),
          field("image_png_b64", &h::ClipboardPutBody::image_png_b64));

#undef J8_RECORD

}  // namespace j8::json
