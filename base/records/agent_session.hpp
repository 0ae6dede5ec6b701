// The records of agent chats: events, tool-call content, the small records
// nested in them, the chat summary and the journal's lines. Compact JSON,
// camelCase members; an absent optional member is left out (the summary and
// a diff's old text write null instead).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/records/session_replies.hpp"
#include "base/records/tagged.hpp"

namespace j8::records {

// ---- nested records ----

struct Location {
  std::string path;
  // Unset means the whole file or an unknown line; zero would be a value of its own and would be
  // written.
  std::optional<std::uint64_t> line;
};

// Status and priority are plain text, so a value this program does not know is kept and passed on
// unchanged.
struct PlanEntry {
  std::string content;
  std::string status;
  std::optional<std::string> priority;
};

struct ConfigValue {
  std::string value;
  std::string name;
  std::optional<std::string> description;
};

// `current_value` is text like the `value` of each entry in `options`; nothing in the type makes
// sure that it is one of them.
struct ConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> category;
  std::string current_value;
  std::vector<ConfigValue> options;
};

struct CommandInfo {
  std::string name;
  std::optional<std::string> description;
};

// Only read: an image of a prompt request, handed on to the agent.
struct PromptImage {
  std::string mime;
  std::string data;  // base64, as sent
  std::optional<std::string> name;
};

// ---- tool-call content ----

namespace content {
struct Text {
  std::string text;
};
// An unset `old_text` is not the same as an empty one: the first is written as null, the second as
// "".
struct Diff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
};
struct Terminal {
  std::string output;
  // Signed, and unset when there is no exit code to report, so that a missing code cannot be
  // mistaken for 0.
  std::optional<std::int64_t> exit_code;
};
struct Image {
  std::string mime;
  std::string data;
};
}  // namespace content

// A struct around the variant gives the JSON tables one named type to attach to. A default-made
// value holds an empty Text, the first alternative.
struct ToolContent {
  std::variant<content::Text, content::Diff, content::Terminal, content::Image> value;
};

// ---- agent events ----

namespace event {
struct Status {
  std::string state;
  std::optional<std::string> note;
};
// Every member is optional, so one event can carry a single changed detail, such as a new title,
// without touching the rest.
struct Meta {
  std::optional<std::string> agent_session_id;
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::optional<std::string> identity;
  std::optional<std::string> note;
};
struct User {
  std::string id;
  std::string text;
  // A number, not the image data; unset is left out of the JSON, while 0 would be written.
  std::optional<std::uint32_t> images;
};
struct Text {
  std::string id;
  std::string text;
};
// Same shape as Text but a type of its own: the variant is searched by type, and `as` needs each
// type to occur in it once.
struct Thought {
  std::string id;
  std::string text;
};
// Only the id has to be there. An event with an id and a status leaves the other five members
// unset, and a reader must take unset as "not said", not as "empty".
struct Tool {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  // An unset list is left out of the JSON, but an empty list is a value and is written.
  std::optional<std::vector<ToolContent>> content;
  std::optional<std::vector<Location>> locations;
  std::optional<std::string> input;
};
struct Plan {
  std::vector<PlanEntry> entries;
};
// The options are a plain list because a request always states them, even if the list is empty;
// the tool, the detail and the approval id may be missing.
struct Permission {
  std::string id;
  std::optional<std::string> tool_id;
  std::string title;
  std::optional<std::string> kind;
  std::optional<std::string> detail;
  std::optional<std::vector<ToolContent>> content;
  std::vector<PermissionOption> options;
  std::optional<std::string> approval_id;
};
struct PermissionDone {
  std::string id;
  std::string outcome;  // "selected", "cancelled", "expired"
  // Optional on its own: the type does not tie it to the outcome, so check that it is set before
  // using it.
  std::optional<std::string> option_id;
};
struct Config {
  std::vector<ConfigOption> options;
};
// Both counts start at zero for events built in code; in JSON the member table marks them as
// required.
struct Usage {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  // JSON has no spelling for NaN or infinity, so such a cost keeps its member with null, while an
  // unset cost has no member at all.
  std::optional<double> cost_usd;  // not finite: written as null
};
struct Commands {
  std::vector<CommandInfo> commands;
};
struct Limited {
  std::string window;
  std::optional<std::uint64_t> resets_at;
};
struct TurnEnd {
  std::string stop_reason;
};
struct Error {
  std::string message;
  // Three states: unset says nothing about whether the chat can go on, so do not treat it as an
  // explicit false.
  std::optional<bool> fatal;
};
}  // namespace event

// One event of any kind. The order of the alternatives must match the `tags` list of its Tagged
// table below, since a tag is turned into a position. A default-made event is a Status with an
// empty state.
struct AgentEvent {
  std::variant<event::Status, event::Meta, event::User, event::Text, event::Thought, event::Tool, event::Plan,
               event::Permission, event::PermissionDone, event::Config, event::Usage, event::Commands,
               event::Limited, event::TurnEnd, event::Error>
      value;

  // Gives null when the event is of another kind. The pointer leads into this event, so it is good
  // only until `value` is given another kind or the event goes away.
  template <class E>
  const E* as() const { return std::get_if<E>(&value); }
  // The same for an event that may be changed: writing through the pointer edits the event in
  // place.
  template <class E>
  E* as() { return std::get_if<E>(&value); }
};

// Leaves the note unset, so the written event has no "note" member.
AgentEvent status_event(std::string state);

// ---- the chat summary ----

enum class AgentKind { claude, codex, acp, muse };
// Read and written through a Codec rather than an Enum table, because an unknown text has to
// become `ask` instead of an error.
enum class SessionMode { ask, plan, accept_edits };

// The members with an initial value are those that would otherwise hold garbage in a summary built
// in code; the strings start empty and the optionals unset.
struct SessionSummary {
  std::string key;
  std::string provider_id;
  std::string provider_name;
  AgentKind kind = AgentKind::claude;
  std::string cwd;
  std::string title;
  std::uint64_t created_at = 0;  // Unix milliseconds
  std::uint64_t updated_at = 0;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> model;
  std::optional<std::string> identity;
  SessionMode mode = SessionMode::ask;
  std::optional<std::string> profile;
  bool j8_tools = false;
  std::string device;
  bool live = false;
  std::string state;
  // Unset means that no choice was stored, which is kept apart from a stored false and is written
  // as null.
  std::optional<bool> use_device_settings;
  std::optional<std::string> imported_thread_id;
  std::optional<std::string> forked_from;
  std::string started_by;
  std::uint32_t pending = 0;

  // Compares every member, the times included, so two summaries that differ only in `updated_at`
  // are not equal.
  bool operator==(const SessionSummary&) const = default;
};

// The view points at a string literal, so it may be kept for as long as the program runs. Each
// name it gives is read back to the same mode by session_mode_from_name.
std::string_view session_mode_name(SessionMode mode);
// "plan" and "acceptEdits"; every other text is ask.
SessionMode session_mode_from_name(std::string_view name);

// ---- journal lines ----

struct Stamped {
  // The number stands beside the event, not in it, so the same event can be stamped without being
  // changed.
  std::uint64_t seq = 0;
  AgentEvent event;
};

// Exists to give a summary line its outer object with the one key "summary", which is what tells
// it from a Stamped line.
struct SummaryLine {
  SessionSummary summary;
};

using FileLine = std::variant<SummaryLine, Stamped>;

// One journal line: a summary line when it reads as one, else an event line.
// Throws json::ReadError; a line that is neither fails with "data did not
// match any variant of untagged enum FileLine".
FileLine read_file_line(std::string_view line);

// Gives {"seq":...,"event":{...}}, which read_file_line turns back into a Stamped.
std::string write_stamped(const Stamped& s);
// Gives the form that read_file_line turns back into a SummaryLine.
std::string write_summary_line(const SessionSummary& summary);

}  // namespace j8::records

// ---- member tables ----

template <>
struct j8::json::Record<j8::records::Location> {
  using T = j8::records::Location;
  static constexpr std::string_view name = "Location";
  // The two flags work in opposite directions: `defaulted` lets the member be missing when read,
  // `skip_none` drops it when written. So {"path":"a.c"} reads with no line and is written back
  // the same.
  static constexpr auto members = std::make_tuple(field("path", &T::path), field("line", &T::line, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::records::PlanEntry> {
  using T = j8::records::PlanEntry;
  static constexpr std::string_view name = "PlanEntry";
  // The optional member comes last, so that the array form can end before it.
  static constexpr auto members = std::make_tuple(field("content", &T::content), field("status", &T::status),
                                                  field("priority", &T::priority, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::records::ConfigValue> {
  using T = j8::records::ConfigValue;
  static constexpr std::string_view name = "ConfigValue";
  // `value` is the text that a ConfigOption holds as its current value, and `name` is a separate
  // text beside it.
  static constexpr auto members = std::make_tuple(field("value", &T::value), field("name", &T::name),
                                                  field("description", &T::description, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::records::ConfigOption> {
  using T = j8::records::ConfigOption;
  static constexpr std::string_view name = "ConfigOption";
  // The option list goes through the ConfigValue table above. It has no flags, so an empty list is
  // still written.
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("category", &T::category, defaulted, skip_none),
      field("currentValue", &T::current_value), field("options", &T::options));
};

template <>
struct j8::json::Record<j8::records::CommandInfo> {
  using T = j8::records::CommandInfo;
  static constexpr std::string_view name = "CommandInfo";
  static constexpr auto members =
      std::make_tuple(field("name", &T::name), field("description", &T::description, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::records::PromptImage> {
  using T = j8::records::PromptImage;
  static constexpr std::string_view name = "PromptImage";
  // `skip_none` matters for output alone; for a record that is only read, the flags come down to
  // letting the name be missing.
  static constexpr auto members =
      std::make_tuple(field("mime", &T::mime), field("data", &T::data), field("name", &T::name, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::records::content::Text> {
  using T = j8::records::content::Text;
  static constexpr std::string_view name = "variant ToolContent::Text";
  // The tag is not listed among a variant's members. It comes from the Tagged table below, so a
  // member named "type" here would clash with it.
  static constexpr auto members = std::make_tuple(field("text", &T::text));
};
template <>
struct j8::json::Record<j8::records::content::Diff> {
  using T = j8::records::content::Diff;
  static constexpr std::string_view name = "variant ToolContent::Diff";
  // `oldText` has no `skip_none`, unlike the other optional members of tool content: it may be
  // missing when read but is written as "oldText":null.
  static constexpr auto members =
      std::make_tuple(field("path", &T::path), field("oldText", &T::old_text, defaulted), field("newText", &T::new_text));
};
template <>
struct j8::json::Record<j8::records::content::Terminal> {
  using T = j8::records::content::Terminal;
  static constexpr std::string_view name = "variant ToolContent::Terminal";
  // An exit code of 0 is a set value and is written; only an unset one is left out.
  static constexpr auto members =
      std::make_tuple(field("output", &T::output), field("exitCode", &T::exit_code, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::content::Image> {
  using T = j8::records::content::Image;
  static constexpr std::string_view name = "variant ToolContent::Image";
  static constexpr auto members = std::make_tuple(field("mime", &T::mime), field("data", &T::data));
};
// Joins the four tables above into one type, told apart by the text in "type".
template <>
struct j8::records::Tagged<j8::records::ToolContent> {
  static constexpr std::string_view name = "ToolContent";
  static constexpr std::string_view tag = "type";
  // The order is that of the variant in ToolContent: "diff" is at position 1, and so is
  // content::Diff. Swapping two entries in one place alone would read one kind as another.
  static constexpr std::array<std::string_view, 4> tags = {"text", "diff", "terminal", "image"};
};

template <>
struct j8::json::Record<j8::records::event::Status> {
  using T = j8::records::event::Status;
  static constexpr std::string_view name = "variant AgentEvent::Status";
  // {"t":"status","state":"x"} reads with the note unset; the "t" belongs to the AgentEvent table
  // below.
  static constexpr auto members = std::make_tuple(field("state", &T::state), field("note", &T::note, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::event::Meta> {
  using T = j8::records::event::Meta;
  static constexpr std::string_view name = "variant AgentEvent::Meta";
  // With all members unset, the event is written as its tag alone, and such an object reads back
  // as an empty Meta.
  static constexpr auto members = std::make_tuple(
      field("agentSessionId", &T::agent_session_id, defaulted, skip_none), field("title", &T::title, defaulted, skip_none),
      field("model", &T::model, defaulted, skip_none), field("cwd", &T::cwd, defaulted, skip_none),
      field("identity", &T::identity, defaulted, skip_none), field("note", &T::note, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::event::User> {
  using T = j8::records::event::User;
  static constexpr std::string_view name = "variant AgentEvent::User";
  // An absent image count stays out of the JSON, so a message without one has just its tag, id and
  // text.
  static constexpr auto members =
      std::make_tuple(field("id", &T::id), field("text", &T::text), field("images", &T::images, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::event::Text> {
  using T = j8::records::event::Text;
  static constexpr std::string_view name = "variant AgentEvent::Text";
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("text", &T::text));
};
template <>
struct j8::json::Record<j8::records::event::Thought> {
  using T = j8::records::event::Thought;
  static constexpr std::string_view name = "variant AgentEvent::Thought";
  // The members are the same as for Text, so the tag is the only thing in the JSON that tells a
  // thought from a reply.
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("text", &T::text));
};
template <>
struct j8::json::Record<j8::records::event::Tool> {
  using T = j8::records::event::Tool;
  static constexpr std::string_view name = "variant AgentEvent::Tool";
  // All but the id may be missing. `content` nests tagged objects with their own "type" key, which
  // does not clash with the "t" of the event around them.
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("title", &T::title, defaulted, skip_none), field("kind", &T::kind, defaulted, skip_none),
      field("status", &T::status, defaulted, skip_none), field("content", &T::content, defaulted, skip_none),
      field("locations", &T::locations, defaulted, skip_none), field("input", &T::input, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::event::Plan> {
  using T = j8::records::event::Plan;
  static constexpr std::string_view name = "variant AgentEvent::Plan";
  // An empty plan keeps its "entries" member, as an empty list, so it can be told from an event
  // that says nothing about the plan.
  static constexpr auto members = std::make_tuple(field("entries", &T::entries));
};
template <>
struct j8::json::Record<j8::records::event::Permission> {
  using T = j8::records::event::Permission;
  static constexpr std::string_view name = "variant AgentEvent::Permission";
  // The optional members are spread between the needed ones; objects are matched by name, so any
  // of them can be missing without shifting the rest.
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("toolId", &T::tool_id, defaulted, skip_none), field("title", &T::title),
      field("kind", &T::kind, defaulted, skip_none), field("detail", &T::detail, defaulted, skip_none),
      field("content", &T::content, defaulted, skip_none), field("options", &T::options),
      field("approvalId", &T::approval_id, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::event::PermissionDone> {
  using T = j8::records::event::PermissionDone;
  static constexpr std::string_view name = "variant AgentEvent::PermissionDone";
  // The outcome is read as any text; the three known words are not checked here.
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("outcome", &T::outcome),
                                                  field("optionId", &T::option_id, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::event::Config> {
  using T = j8::records::event::Config;
  static constexpr std::string_view name = "variant AgentEvent::Config";
  static constexpr auto members = std::make_tuple(field("options", &T::options));
};
template <>
struct j8::json::Record<j8::records::event::Usage> {
  using T = j8::records::event::Usage;
  static constexpr std::string_view name = "variant AgentEvent::Usage";
  // `required` on the counts keeps an event without them from passing as 0 used of 0, which the
  // C++ initial values would otherwise suggest.
  static constexpr auto members = std::make_tuple(field("used", &T::used, required), field("size", &T::size, required),
                                                  field("costUsd", &T::cost_usd, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::event::Commands> {
  using T = j8::records::event::Commands;
  static constexpr std::string_view name = "variant AgentEvent::Commands";
  static constexpr auto members = std::make_tuple(field("commands", &T::commands));
};
template <>
struct j8::json::Record<j8::records::event::Limited> {
  using T = j8::records::event::Limited;
  static constexpr std::string_view name = "variant AgentEvent::Limited";
  // A limit without a known reset time has no "resetsAt" member rather than a zero, which would
  // look like a time.
  static constexpr auto members =
      std::make_tuple(field("window", &T::window), field("resetsAt", &T::resets_at, defaulted, skip_none));
};
template <>
struct j8::json::Record<j8::records::event::TurnEnd> {
  using T = j8::records::event::TurnEnd;
  static constexpr std::string_view name = "variant AgentEvent::TurnEnd";
  static constexpr auto members = std::make_tuple(field("stopReason", &T::stop_reason));
};
template <>
struct j8::json::Record<j8::records::event::Error> {
  using T = j8::records::event::Error;
  static constexpr std::string_view name = "variant AgentEvent::Error";
  // An error with `fatal` set to false is written with that member; only the unset state drops it.
  static constexpr auto members =
      std::make_tuple(field("message", &T::message), field("fatal", &T::fatal, defaulted, skip_none));
};
template <>
struct j8::records::Tagged<j8::records::AgentEvent> {
  static constexpr std::string_view name = "AgentEvent";
  // Events use the key "t" while tool content uses "type", so the two kinds of object cannot be
  // read with each other's key.
  static constexpr std::string_view tag = "t";
  // Fifteen names in the order of the variant in AgentEvent: "permission_done" is at 8 like
  // event::PermissionDone, "turn_end" at 13 like event::TurnEnd. A tag may also be read as a
  // number, so a new kind belongs at the end of both lists, where it moves no position. Tags use
  // underscores, unlike the camelCase member names.
  static constexpr std::array<std::string_view, 15> tags = {
      "status", "meta",  "user",     "text",     "thought", "tool",     "plan",  "permission",
      "permission_done", "config", "usage", "commands", "limited", "turn_end", "error"};
};

template <>
struct j8::json::Enum<j8::records::AgentKind> {
  using E = j8::records::AgentKind;
  static constexpr std::string_view name = "AgentKind";
  // No row serves as a fallback here, unlike the session mode below, where an unknown text turns
  // into `ask`.
  static constexpr auto values = std::array{spelling(E::claude, "claude"), spelling(E::codex, "codex"),
                                            spelling(E::acp, "acp"), spelling(E::muse, "muse")};
};

// Any text reads: the names it does not know are ask.
template <>
struct j8::json::Codec<j8::records::SessionMode> {
  using Wire = std::string;
  // The original text is not kept: "other" reads as ask and is written back as "ask".
  static j8::records::SessionMode decode(std::string&& s) { return j8::records::session_mode_from_name(s); }
  // Copies the literal, since the wire type is a string that owns its text.
  static std::string encode(j8::records::SessionMode m) { return std::string(j8::records::session_mode_name(m)); }
};

template <>
struct j8::json::Record<j8::records::SessionSummary> {
  using T = j8::records::SessionSummary;
  static constexpr std::string_view name = "SessionSummary";
  // No member has `skip_none`, so a written summary has the same keys each time, with null for
  // what is unset. The plain members marked `defaulted` keep their C++ initial values when
  // missing: `live` is false, `startedBy` is empty and `pending` is 0.
  static constexpr auto members = std::make_tuple(
      field("key", &T::key, required), field("providerId", &T::provider_id, required),
      field("providerName", &T::provider_name, required), field("kind", &T::kind, required),
      field("cwd", &T::cwd, required), field("title", &T::title, required),
      field("createdAt", &T::created_at, required), field("updatedAt", &T::updated_at, required),
      field("agentSessionId", &T::agent_session_id, defaulted), field("model", &T::model, defaulted), field("identity", &T::identity, defaulted),
      field("mode", &T::mode, required), field("profile", &T::profile, defaulted), field("j8Tools", &T::j8_tools, required),
      field("device", &T::device, required), field("live", &T::live, defaulted),
      field("state", &T::state, required), field("useDeviceSettings", &T::use_device_settings, defaulted),
      field("importedThreadId", &T::imported_thread_id, defaulted), field("forkedFrom", &T::forked_from, defaulted),
      field("startedBy", &T::started_by, defaulted), field("pending", &T::pending, defaulted));
};

template <>
struct j8::json::Record<j8::records::Stamped> {
  using T = j8::records::Stamped;
  static constexpr std::string_view name = "Stamped";
  // With both members required, a line that lacks either one fails as an event and is reported as
  // matching no form.
  static constexpr auto members = std::make_tuple(field("seq", &T::seq, required), field("event", &T::event, required));
};

template <>
struct j8::json::Record<j8::records::SummaryLine> {
  using T = j8::records::SummaryLine;
  static constexpr std::string_view name = "SummaryLine";
  // Required, so that an event line, which has no "summary" of its own at the top level, fails
  // here and goes on to be read as Stamped.
  static constexpr auto members = std::make_tuple(field("summary", &T::summary, required));
};
