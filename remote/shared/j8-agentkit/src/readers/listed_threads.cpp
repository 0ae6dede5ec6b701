/*
 * Turns one entry of an agent's session listing into an ImportedThread, with one function each for
 * Codex, ACP and Muse entries. Each gives nothing for an entry without a string id; other members
 * may be missing and leave their field unset. Titles are offered together with their source rather
 * than assigned, and `resume` is settled last, from what the agent or the entry allows.
 */
#include "remote/shared/j8-agentkit/src/readers/listed_threads.hpp"

#include <limits>

#include <boost/json.hpp>

#include "base/text/ascii.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace bj = boost::json;

namespace {

std::optional<std::int64_t> time_of(const bj::value& v, std::string_view name) {
  const auto* m = json_member(v, name);
  return m ? record_timestamp_ms(*m) : std::nullopt;
}

// Marks a thread known from a call and not from a file: `path` then holds the method's name.
SourceRef rpc_ref(std::string_view method) {
  SourceRef r;
  r.rpc = true;
  r.path = std::string(method);
  return r;
}

}  // namespace

// The first test that fits wins, so their order matters. Originator "codex_cli_rs" with source
// "exec" gives sdk, because exec is tested before cli; with source "vscode" it gives ide.
ThreadOrigin origin_from_originator(const std::optional<std::string>& originator,
                                    const std::optional<std::string>& source) {
  std::string o = text::ascii_lowercase(originator.value_or(""));
  std::string s = text::ascii_lowercase(source.value_or(""));
  auto has = [&](std::string_view x) { return o.find(x) != std::string::npos; };
  if (has("vscode") || s == "vscode") return ThreadOrigin::ide;
  // "app" alone would also match "codex_app_server", which names no desktop app; such a thread
  // falls through to the tests below.
  if (has("desktop") || (has("app") && !has("app_server"))) return ThreadOrigin::desktop_app;
  if (o == "j8" || o.starts_with("j8_")) return ThreadOrigin::j8;
  if (s == "exec" || has("exec")) return ThreadOrigin::sdk;
  if (has("cli") || s == "cli") return ThreadOrigin::terminal;
  return ThreadOrigin::unknown;
}

std::optional<ImportedThread> codex_listed_thread(const std::string& device, bool keep_previews,
                                                  const std::string& instance_key, const bj::value& t) {
  const auto* id = json_member(t, "id");
  if (!id || !id->is_string()) return std::nullopt;
  // Only a true boolean leaves the entry out; a missing member or another type does not.
  if (const auto* e = json_member(t, "ephemeral"); e && e->is_bool() && e->get_bool()) return std::nullopt;
  ThreadSource source{SourceKind::codex, {}};
  std::string native(id->get_string());
  auto thread = new_imported_thread(device, source, instance_key, native, rpc_ref("thread/list"));
  thread.cwd = read_record_text(t, "cwd");
  thread.model = read_record_text(t, "model");
  thread.cli_version = read_record_text(t, "cliVersion");
  thread.created_at = time_of(t, "createdAt");
  thread.updated_at = time_of(t, "updatedAt");
  // The recency time only stands in when no update time could be read.
  if (!thread.updated_at) thread.updated_at = time_of(t, "recencyAt");
  if (const auto* git = json_member(t, "gitInfo")) {
    if (const auto* b = json_member(*git, "branch"); b && b->is_string()) thread.git_branch = std::string(b->get_string());
  }
  // Presence alone counts here, whatever the member's value.
  thread.archived = json_member(t, "_j8Archived") != nullptr;
  std::optional<std::string> source_name;
  // The source is either a plain name or an object whose first key is the name: {"exec": {}} gives
  // "exec". The check for an empty object comes first because there would be no first key to read.
  if (const auto* s = json_member(t, "source")) {
    if (s->is_string()) {
      source_name = std::string(s->get_string());
    } else if (s->is_object() && !s->get_object().empty()) {
      source_name = std::string(s->get_object().begin()->key());
    }
  }
  thread.origin = origin_from_originator(read_record_text(t, "originator"), source_name);
  if (auto preview = read_record_text(t, "preview")) {
    // The first prompt's line is offered as a title even when previews are not kept;
    // `keep_previews` governs the preview only.
    if (auto line = first_nonempty_line(*preview, 100)) offer_title(thread, *line, TitleSource::first_prompt);
    if (keep_previews) thread.preview = truncate_chars(*preview, 200);
  }
  if (auto name = read_record_text(t, "name")) offer_title(thread, *name, TitleSource::agent);
  auto parent = read_record_text(t, "parentThreadId");
  if (!parent) parent = read_record_text(t, "forkedFromId");
  // The parent is given by its native id, so it is turned into a thread id with this thread's own
  // device, source and instance. A fork's origin counts as the parent when none is named.
  if (parent) thread.parent_id = imported_thread_id(device, source, instance_key, *parent);
  if (auto path = read_record_text(t, "path")) {
    // A fresh reference replaces the one made for the call, so that the method's name and the rpc
    // mark do not stay beside a file path. The time is the one the agent listed, not read from the
    // disk, and 0 when unknown.
    thread.source_ref = SourceRef{};
    thread.source_ref.path = *path;
    thread.source_ref.mtime_ms = thread.updated_at.value_or(0);
  }
  if (const auto* turns = json_member(t, "turns"); turns && turns->is_array()) {
    // Each turn counts as two messages: 3 turns give 6.
    thread.message_count = 2 * turns->get_array().size();
  }
  if (const auto* status = json_member(t, "status")) {
    if (const auto* type = json_member(*status, "type"); type && type->is_string() && type->get_string() == "active") {
      thread.live_pid = 0;  // running, no process id known
    }
  }
  thread.resume = {ResumeKind::codex_thread, native};
  return thread;
}

std::optional<ImportedThread> acp_listed_session(const std::string& device, const std::string& agent,
                                                 const std::string& instance_key,
                                                 const AcpInitializeInfo& info, const bj::value& s) {
  const auto* id = json_member(s, "sessionId");
  if (!id || !id->is_string()) return std::nullopt;
  std::string native(id->get_string());
  // The source carries the agent's name as well, because the ACP kind alone does not tell one
  // agent from another.
  auto thread = new_imported_thread(device, {SourceKind::acp, agent}, instance_key, native, rpc_ref("session/list"));
  if (const auto* cwd = json_member(s, "cwd"); cwd && cwd->is_string()) thread.cwd = std::string(cwd->get_string());
  if (const auto* title = json_member(s, "title"); title && title->is_string()) {
    offer_title(thread, title->get_string(), TitleSource::agent);
  }
  thread.updated_at = time_of(s, "updatedAt");
  // What the agent can do decides, the same for all its sessions. Loading is preferred when it
  // offers both.
  if (info.load_session) {
    thread.resume = {ResumeKind::acp_load, native};
  } else if (info.resume) {
    thread.resume = {ResumeKind::acp_resume, native};
  } else {
    thread.resume = {ResumeKind::none, "the agent cannot load or resume sessions"};
  }
  return thread;
}

std::optional<ImportedThread> muse_session_thread(const std::string& device, bool keep_previews,
                                                  const std::string& instance_key, const bj::value& e) {
  const auto* id = json_member(e, "sessionId");
  if (!id || !id->is_string()) return std::nullopt;
  std::string native(id->get_string());
  ThreadSource source{SourceKind::muse, {}};
  auto thread = new_imported_thread(device, source, instance_key, native, rpc_ref("session/list"));
  thread.cwd = read_record_text(e, "workspaceRoot");
  thread.model = read_record_text(e, "modelId");
  thread.git_branch = read_record_text(e, "branch");
  thread.created_at = time_of(e, "createdAt");
  thread.updated_at = time_of(e, "lastActivityAt");
  if (!thread.updated_at) thread.updated_at = time_of(e, "updatedAt");
  if (const auto* turns = json_member(e, "turnCount")) {
    std::optional<std::uint64_t> n;
    if (turns->is_uint64()) n = turns->get_uint64();
    // A negative or fractional count leaves `n` empty and the message count untouched.
    if (turns->is_int64() && turns->get_int64() >= 0) n = static_cast<std::uint64_t>(turns->get_int64());
    // Two messages a turn, so 5 turns give 10. A count above half the range is held at the
    // maximum: doubling 2^63 would wrap round to 0.
    if (n) thread.message_count = *n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * *n;
  }
  if (auto prompt = read_record_text(e, "firstUserPrompt")) {
    if (auto line = first_nonempty_line(*prompt, 100)) offer_title(thread, *line, TitleSource::first_prompt);
    if (keep_previews) thread.preview = truncate_chars(*prompt, 200);
  }
  // The title the agent generated is offered apart from the name below, so a missing name still
  // leaves a title.
  auto generated = read_record_text(e, "generatedName");
  if (!generated) generated = read_record_text(e, "title");
  if (generated) offer_title(thread, *generated, TitleSource::agent);
  if (auto name = read_record_text(e, "name")) {
    const auto* origin = json_member(e, "nameOrigin");
    // Matches "user" anywhere in the text. A name with no origin, or one without that word, counts
    // as the agent's.
    bool user = origin && origin->is_string() && std::string_view(origin->get_string()).find("user") != std::string_view::npos;
    offer_title(thread, *name, user ? TitleSource::custom : TitleSource::agent);
  }
  auto parent = read_record_text(e, "parentSessionId");
  if (!parent) parent = read_record_text(e, "forkedFrom");
  if (parent) thread.parent_id = imported_thread_id(device, source, instance_key, *parent);
  const auto* kind = json_member(e, "kind");
  // A subagent's session still becomes a thread with its parent's id, where the entry names one,
  // but it is not offered for resuming, and the text points to the parent.
  if (kind && kind->is_string() && std::string_view(kind->get_string()).find("subagent") != std::string_view::npos) {
    thread.resume = {ResumeKind::none, "subagent session: continue the parent"};
  } else {
    thread.resume = {ResumeKind::muse_resume, native};
  }
  return thread;
}

}  // namespace j8::agentkit
