// The parameter records of the MCP tools. One member table per record
// drives both the reading of a call's arguments and the published input
// schema, so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace j8::mcp {

// Only device is a plain member. The others are optional, so a missing one reaches the tool as an
// empty optional, not as zero; the defaults the table names (0.5, `jpeg`) are text for the caller
// and are not set here.
struct ScreenshotParams {
  std::string device{};
  // The 0.1 to 1.0 range stands only in the description: the fragment for a float has a type and a
  // format but no minimum or maximum.
  std::optional<float> scale{};
  // Optional instead of a reserved number, because 0 is itself a value the schema admits
  // ("minimum": 0).
  std::optional<std::uint32_t> display{};
  std::optional<std::uint32_t> window{};
  std::optional<std::string> format{};
  std::optional<bool> labeled{};
  // Compares member by member: two empty optionals are equal, while an empty one differs from one
  // that holds 0 or false.
  bool operator==(const ScreenshotParams&) const = default;
};
// One flat record serves all the actions. Which optional members count depends on action: a drag
// takes to_x and to_y besides x and y, a scroll takes dx and dy. The record does not tie them
// together, so a drag without to_x is still a valid InputParams.
struct InputParams {
  std::string device{};
  // Published as a plain string without an "enum", so the accepted words are listed in the
  // description alone.
  std::string action{};
  // Optional, so that the coordinate 0 can be told from no coordinate, as when element gives the
  // target.
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<double> to_x{};
  std::optional<double> to_y{};
  // Signed, because the direction is in the sign; its schema fragment therefore has no "minimum",
  // unlike those of the unsigned ids.
  std::optional<std::int64_t> dx{};
  std::optional<std::int64_t> dy{};
  std::optional<std::string> text{};
  // Can be absent, empty or filled, three states that the type keeps apart. The schema type is
  // ["array", "null"] with string items.
  std::optional<std::vector<std::string>> keys{};
  std::optional<std::uint32_t> element{};
  std::optional<std::uint32_t> window{};
  std::optional<bool> background{};
  std::optional<std::string> agent{};
  bool operator==(const InputParams&) const = default;
};
// With app and window both absent the record is still complete: that is the request for the
// focused window. app is a string even for a process id, so the schema asks for "1234" and not
// 1234.
struct AxParams {
  std::string device{};
  std::optional<std::string> app{};
  std::optional<std::uint32_t> window{};
  bool operator==(const AxParams&) const = default;
};
// device, tool and prompt have no default to fall back on; the three optional members leave their
// choice to the target when they are empty.
struct AgentStartParams {
  std::string device{};
  std::string tool{};
  std::string prompt{};
  std::optional<std::string> cwd{};
  std::optional<std::string> account{};
  // Free text to the reader and the schema, like tool; the four accepted words are in the
  // description only.
  std::optional<std::string> permission_mode{};
  bool operator==(const AgentStartParams&) const = default;
};
// The pair names one agent: the id is given together with the device it belongs to.
struct AgentIdParams {
  std::string device{};
  std::string id{};
  bool operator==(const AgentIdParams&) const = default;
};
// cmd and args stay apart instead of forming one shell line, so an argument with spaces or `*` is
// one list element and needs no quoting.
struct RunParams {
  std::string device{};
  std::string cmd{};
  // Not an optional: the `defaulted` mark in the table lets it be left out, and no arguments and
  // an empty list are then the same thing.
  std::vector<std::string> args{};
  std::optional<std::string> cwd{};
  // Unsigned, so the schema sets a minimum of 0, but no maximum: the default of 60 and the limit
  // of 3600 are in the description, and an absent value arrives empty rather than as 60.
  std::optional<std::uint64_t> timeout_s{};
  // A JSON object with string values; the map holds one value per name and iterates in name order.
  std::optional<std::map<std::string, std::string>> env{};
  bool operator==(const RunParams&) const = default;
};
// AgentIdParams plus a prompt, as a type of its own, because a member table belongs to exactly one
// record type.
struct AgentMessageParams {
  std::string device{};
  std::string id{};
  std::string prompt{};
  bool operator==(const AgentMessageParams&) const = default;
};
// An empty kind is a request in itself, for the newest capture of either sort, which is why it is
// not a plain string.
struct LatestCaptureParams {
  std::string device{};
  std::optional<std::string> kind{};
  bool operator==(const LatestCaptureParams&) const = default;
};
struct RecordParams {
  std::string device{};
  // The {} only gives the member a defined value before reading. It is neither optional nor
  // `defaulted`, so 0 is not offered to callers as a default.
  std::uint32_t seconds{};
  std::optional<std::uint32_t> display{};
  bool operator==(const RecordParams&) const = default;
};
// For tools that need a target and nothing else.
struct DeviceParams {
  std::string device{};
  bool operator==(const DeviceParams&) const = default;
};
// text and image_png_b64 are both optional because either one may be the content. The type and the
// schema also admit both or neither, as no "oneOf" is generated.
struct ClipboardSetParams {
  std::string device{};
  std::optional<std::string> text{};
  std::optional<std::string> image_png_b64{};
  bool operator==(const ClipboardSetParams&) const = default;
};
// Same shape as DeviceParams, but a separate type with its own name and table, so members can be
// added here without changing the tools that read DeviceParams.
struct ApprovalsParams {
  std::string device{};
  bool operator==(const ApprovalsParams&) const = default;
};
struct KillSwitchParams {
  std::string device{};
  // A plain bool without a default: the caller has to say which state is meant. Both values can be
  // read; the refusal of `false` described in the table is not part of this record.
  bool engaged{};
  bool operator==(const KillSwitchParams&) const = default;
};
struct FilesListParams {
  std::string device{};
  std::string path{};
  bool operator==(const FilesListParams&) const = default;
};
// remote_path is the source and local_path the destination; "local" means the machine that runs
// this server.
struct FilesGetParams {
  std::string device{};
  std::string remote_path{};
  std::string local_path{};
  bool operator==(const FilesGetParams&) const = default;
};
// The same members as FilesGetParams with the roles exchanged. Values are matched by key and not
// by position, so the different order has no effect on a call.
struct FilesPutParams {
  std::string device{};
  std::string local_path{};
  std::string remote_path{};
  bool operator==(const FilesPutParams&) const = default;
};
// Has no device member: each side carries its device as a prefix, as in `laptop:/tmp/a`, and a
// side without one is a path on this machine.
struct FilesCopyParams {
  std::string src{};
  std::string dst{};
  std::optional<std::uint32_t> streams{};
  bool operator==(const FilesCopyParams&) const = default;
};
// Unlike FilesCopyParams, device and path are separate members on both sides, so neither path
// carries a `device:` prefix.
struct TransferParams {
  std::string src_device{};
  std::string src_path{};
  std::string dst_device{};
  std::string dst_path{};
  // An empty mode stands for `auto`; the schema lists no fixed values, so the three words are
  // known to callers from the description.
  std::optional<std::string> mode{};
  std::optional<std::uint32_t> streams{};
  std::optional<std::string> j8_path{};
  bool operator==(const TransferParams&) const = default;
};
}  // namespace j8::mcp

namespace j8::json {
// Ties the struct to its JSON form: extract_params and record_schema both go through this table. A
// member added to the struct but not here is neither read from a call nor published.
template <>
struct Record<mcp::ScreenshotParams> {
  // Becomes the schema's "title", which check_input_schema_root drops again, and names the record
  // in the message of invalid_input_schema.
  static constexpr std::string_view name = "ScreenshotParams";
  // Each field pairs a JSON key with a struct member. The descriptions go to the client in the
  // tool listing, so rewording one changes what an agent is told. Example: display is published as
  // type ["integer", "null"], format "uint32", minimum 0, its description and default null.
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::ScreenshotParams::device, describe("Device name from the `devices` tool.")),
      field("scale", &mcp::ScreenshotParams::scale, describe("Size multiplier between 0.1 and 1.0 (default 0.5). Lower values cost\nfewer tokens.")),
      field("display", &mcp::ScreenshotParams::display, describe("Display id to capture (see `displays` in the `info` tool). Default: the\nprimary display.")),
      field("window", &mcp::ScreenshotParams::window, describe("Window id to capture instead of a display (see the `windows` tool).")),
      field("format", &mcp::ScreenshotParams::format, describe("`jpeg` (default, smaller) or `png` (lossless, better for reading small text).")),
      field("labeled", &mcp::ScreenshotParams::labeled, describe("Draw numbered boxes on the actionable elements of the focused window (or\n`window`); the numbers work as `element` in the `input` tool.")));
};
template <>
struct Record<mcp::InputParams> {
  static constexpr std::string_view name = "InputParams";
  // y, to_y and dy have no description because the text on x, to_x and dx covers the pair; their
  // fragments then have no "description" key.
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::InputParams::device, describe("Device name from the `devices` tool.")),
      field("action", &mcp::InputParams::action, describe("click, double_click, right_click, move, scroll, drag, type or key.")),
      field("x", &mcp::InputParams::x, describe("Screen coordinates (same space as the `windows` tool).")),
      field("y", &mcp::InputParams::y),
      field("to_x", &mcp::InputParams::to_x, describe("Drag end point.")),
      field("to_y", &mcp::InputParams::to_y),
      field("dx", &mcp::InputParams::dx, describe("Scroll amounts in pixels (negative = up / left).")),
      field("dy", &mcp::InputParams::dy),
      field("text", &mcp::InputParams::text, describe("Text for `type`.")),
      field("keys", &mcp::InputParams::keys, describe("Keys for `key`, e.g. [\"ctrl\",\"a\"] or [\"Return\"].")),
      field("element", &mcp::InputParams::element, describe("Element number from `ax` or a labeled `screenshot`.")),
      field("window", &mcp::InputParams::window, describe("Window id from `windows` to aim at.")),
      field("background", &mcp::InputParams::background, describe("Deliver without raising the window or moving the user's mouse. Fails\nwith `unsupported` (and sends nothing) where that is impossible.")),
      field("agent", &mcp::InputParams::agent, describe("Label for the on-screen agent cursor of this request.")));
};
template <>
struct Record<mcp::AxParams> {
  static constexpr std::string_view name = "AxParams";
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::AxParams::device, describe("Device name from the `devices` tool.")),
      field("app", &mcp::AxParams::app, describe("App name (or pid) whose top window to inspect; default: the focused window.")),
      field("window", &mcp::AxParams::window, describe("Window id from the `windows` tool.")));
};
template <>
struct Record<mcp::AgentStartParams> {
  static constexpr std::string_view name = "AgentStartParams";
  // prompt is published without a description, as just {"type": "string"} under its key.
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::AgentStartParams::device, describe("Device name from the `devices` tool.")),
      field("tool", &mcp::AgentStartParams::tool, describe("`claude` (Claude Code) or `codex`.")),
      field("prompt", &mcp::AgentStartParams::prompt),
      field("cwd", &mcp::AgentStartParams::cwd, describe("Absolute working directory on that machine (default: the user's home).")),
      field("account", &mcp::AgentStartParams::account, describe("Account id from `accounts_list` (default: the tool's default account).")),
      field("permission_mode", &mcp::AgentStartParams::permission_mode, describe("plan, default, acceptEdits or bypass.")));
};
template <>
struct Record<mcp::AgentIdParams> {
  static constexpr std::string_view name = "AgentIdParams";
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::AgentIdParams::device),
      field("id", &mcp::AgentIdParams::id, describe("Agent id from `agent_start` or `agents_list`.")));
};
template <>
struct Record<mcp::RunParams> {
  static constexpr std::string_view name = "RunParams";
  // `defaulted` puts args among the members that may be absent. As its type is no optional, the
  // schema type stays "array" without "null", and the default is the value of an empty vector, [].
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::RunParams::device, describe("Device name from the `devices` tool (a tailnet hostname, or an J8 account device name).")),
      field("cmd", &mcp::RunParams::cmd, describe("Executable to run, e.g. `ls` or `/usr/bin/python3`. Not a shell line.")),
      field("args", &mcp::RunParams::args, defaulted, describe("Arguments, one array element each. No shell expansion happens; to use\npipes or globs run `sh` with `[\"-c\", \"...\"]`.")),
      field("cwd", &mcp::RunParams::cwd, describe("Absolute working directory on the target (default: the daemon's cwd).")),
      field("timeout_s", &mcp::RunParams::timeout_s, describe("Kill the command after this many seconds (default 60, max 3600).")),
      field("env", &mcp::RunParams::env, describe("Extra environment variables for the command.")));
};
template <>
struct Record<mcp::AgentMessageParams> {
  static constexpr std::string_view name = "AgentMessageParams";
  // device and id carry no text here; the explanation of where an agent id comes from is in the
  // table of AgentIdParams.
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::AgentMessageParams::device),
      field("id", &mcp::AgentMessageParams::id),
      field("prompt", &mcp::AgentMessageParams::prompt, describe("Follow-up prompt; resumes the agent's session.")));
};
template <>
struct Record<mcp::LatestCaptureParams> {
  static constexpr std::string_view name = "LatestCaptureParams";
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::LatestCaptureParams::device),
      field("kind", &mcp::LatestCaptureParams::kind, describe("`screenshot` or `recording` (default: whichever is newest).")));
};
template <>
struct Record<mcp::RecordParams> {
  static constexpr std::string_view name = "RecordParams";
  // The range of seconds is told to the caller only in words; the generated fragment has
  // "minimum": 0 and no maximum.
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::RecordParams::device),
      field("seconds", &mcp::RecordParams::seconds, describe("1 to 120 seconds.")),
      field("display", &mcp::RecordParams::display, describe("Display id from `info`.")));
};
template <>
struct Record<mcp::DeviceParams> {
  static constexpr std::string_view name = "DeviceParams";
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::DeviceParams::device, describe("Device name from the `devices` tool.")));
};
template <>
struct Record<mcp::ClipboardSetParams> {
  static constexpr std::string_view name = "ClipboardSetParams";
  // The size limit and the choice between the two contents are stated only in the text, since the
  // generated schema has no length limit and no rule across members.
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::ClipboardSetParams::device, describe("Device name from the `devices` tool.")),
      field("text", &mcp::ClipboardSetParams::text, describe("Text to put on the clipboard (max 4 MB). Give this or `image_png_b64`.")),
      field("image_png_b64", &mcp::ClipboardSetParams::image_png_b64, describe("A PNG image, base64-encoded, to put on the clipboard.")));
};
template <>
struct Record<mcp::ApprovalsParams> {
  static constexpr std::string_view name = "ApprovalsParams";
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::ApprovalsParams::device, describe("Device name from the `devices` tool.")));
};
template <>
struct Record<mcp::KillSwitchParams> {
  static constexpr std::string_view name = "KillSwitchParams";
  // The text says beforehand that `false` is refused, because the schema, with type "boolean",
  // admits it.
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::KillSwitchParams::device, describe("Device name from the `devices` tool.")),
      field("engaged", &mcp::KillSwitchParams::engaged, describe("`true` engages the kill switch (blocks run, terminal, file uploads,\ninput and agents, and stops running ones). `false` is refused: a person\nreleases the switch at the machine itself (`j8 kill --off`).")));
};
template <>
struct Record<mcp::FilesListParams> {
  static constexpr std::string_view name = "FilesListParams";
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::FilesListParams::device, describe("Device name from the `devices` tool.")),
      field("path", &mcp::FilesListParams::path, describe("Absolute directory path on the target (a leading `~/` is expanded).")));
};
template <>
struct Record<mcp::FilesGetParams> {
  static constexpr std::string_view name = "FilesGetParams";
  // The keys remote_path and local_path are what callers send; renaming the struct members leaves
  // them unchanged, renaming the strings breaks existing calls.
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::FilesGetParams::device, describe("Device name from the `devices` tool.")),
      field("remote_path", &mcp::FilesGetParams::remote_path, describe("Absolute path of the file or folder on the remote machine.")),
      field("local_path", &mcp::FilesGetParams::local_path, describe("Absolute destination path on this machine (for a folder: the folder to create / fill). Its parent directory must exist.")));
};
template <>
struct Record<mcp::FilesPutParams> {
  static constexpr std::string_view name = "FilesPutParams";
  static constexpr auto members = std::make_tuple(
      field("device", &mcp::FilesPutParams::device, describe("Device name from the `devices` tool.")),
      field("local_path", &mcp::FilesPutParams::local_path, describe("Absolute path of an existing file or folder on this machine.")),
      field("remote_path", &mcp::FilesPutParams::remote_path, describe("Absolute destination path on the remote machine (for a folder: the folder to create / fill). Its parent directory must exist.")));
};
template <>
struct Record<mcp::FilesCopyParams> {
  static constexpr std::string_view name = "FilesCopyParams";
  // The descriptions are the only place where a caller learns the `device:path` syntax, as both
  // members are published as plain strings.
  static constexpr auto members = std::make_tuple(
      field("src", &mcp::FilesCopyParams::src, describe("Source: a path on this machine, or `device:/absolute/path` (`device:~/path` is relative to that\ndevice's home). A folder is copied with everything inside it; `dir/` (trailing slash) copies its contents.")),
      field("dst", &mcp::FilesCopyParams::dst, describe("Destination, same syntax. Like `cp -r`: a file copied into an existing folder keeps its name.\nEither side may be a device, or both (the data then flows through this machine).")),
      field("streams", &mcp::FilesCopyParams::streams, describe("Parallel HTTP streams (default 6, up to 32).")));
};
template <>
struct Record<mcp::TransferParams> {
  static constexpr std::string_view name = "TransferParams";
  // The same wording for streams stands in FilesCopyParams; the two texts are separate and have to
  // be changed together.
  static constexpr auto members = std::make_tuple(
      field("src_device", &mcp::TransferParams::src_device, describe("Device that has the file or folder (name from the `devices` tool).")),
      field("src_path", &mcp::TransferParams::src_path, describe("Absolute path (or `~/path`) of the file or folder on `src_device`. `dir/` (trailing slash) copies its contents.")),
      field("dst_device", &mcp::TransferParams::dst_device, describe("Device to copy it to.")),
      field("dst_path", &mcp::TransferParams::dst_path, describe("Absolute path (or `~/path`) on `dst_device`. Like `cp -r`: a file copied into an existing folder keeps its name.")),
      field("mode", &mcp::TransferParams::mode, describe("`auto` (default): ask the source device to push to the destination directly, and relay through this machine if\nthat is not possible; `direct`: only the direct push; `relay`: only through this machine.")),
      field("streams", &mcp::TransferParams::streams, describe("Parallel HTTP streams (default 6, up to 32).")),
      field("j8_path", &mcp::TransferParams::j8_path, describe("Where `j8` is on the source device for a direct push (default `j8`, found on that daemon's PATH).")));
};
}  // namespace j8::json
