#include "j8/daemon/core/describe.hpp"

#include <array>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/records/query.hpp"
#include "base/text/escape.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/approvals/request_descriptions.hpp"

namespace j8::daemon::core {
namespace {

namespace json = boost::json;

constexpr std::size_t kSummaryChars = 400;
constexpr std::size_t kFullBytes = 8192;

using Fixed = std::pair<std::string_view, std::string_view>;
constexpr Fixed kFixed[] = {
    {"screenshot", "take a screenshot of this machine's screen"},
    {"windows", "list the windows open on this machine (titles and apps)"},
    {"displays", "list this machine's displays"},
    {"ax", "read the text and controls on this machine's screen (accessibility tree)"},
    {"clipboard_get", "read this machine's clipboard"},
    {"clipboard_sync",
     "keep the clipboards in sync while a session is open (read and replace this machine's clipboard)"},
    {"audit", "read this machine's audit log (who did what)"},
    {"agent_providers", "list the agent CLIs installed on this machine"},
    {"import_summary", "list the agent conversations found on this machine (titles and folders)"},
    {"import_threads", "list the agent conversations found on this machine (titles and folders)"},
    {"import_thread", "list the agent conversations found on this machine (titles and folders)"},
    {"import_projects", "list the agent conversations found on this machine (titles and folders)"},
    {"import_config", "list the agent conversations found on this machine (titles and folders)"},
    {"import_settings_get", "list the agent conversations found on this machine (titles and folders)"},
    {"import_transcript", "read the text of an agent conversation stored on this machine"},
    {"import_rescan", "rescan the agent conversations on this machine"},
    {"acp_sessions_list", "list the agent sessions on this machine"},
    {"acp_session_get", "list the agent sessions on this machine"},
    {"acp_session_events", "read an agent session's conversation"},
    {"acp_session_config", "change a setting of an agent session"},
    {"acp_session_cancel", "stop the current turn of an agent session"},
    {"acp_session_close", "close an agent session"},
    {"acp_session_delete", "delete an agent session and j8d's stored copy of it"},
    {"usage_limits", "read this machine's agent usage"},
    {"usage_summary", "read this machine's agent usage"},
    {"usage_alerts", "read this machine's agent usage"},
    {"usage_settings_get", "read this machine's agent usage"},
    {"usage_prices", "read this machine's agent usage"},
    {"usage_threads", "read which agent conversations used the most on this machine"},
    {"usage_settings_put", "change this machine's usage alert settings"},
    {"usage_price_put", "set a model price used for usage estimates on this machine"},
    {"usage_price_delete", "remove a model price override on this machine"},
    {"usage_history_delete", "delete this machine's stored usage history"},
    {"agents_list", "see the agents on this machine, with their prompts, last actions and logs"},
    {"agent_get", "see the agents on this machine, with their prompts, last actions and logs"},
    {"agent_log", "follow an agent's live log on this machine"},
    {"captures_list", "look at the screen captures stored on this machine"},
    {"captures_latest", "look at the screen captures stored on this machine"},
    {"captures_get", "look at the screen captures stored on this machine"},
    {"captures_create", "capture this machine's screen and keep the picture"},
    {"files_upload_chunk", "upload a chunk"},
    {"files_upload_finish", "finish an upload"},
    {"fs_list", "show the J8 FS workspaces on this machine"},
    {"fs_get", "show the J8 FS workspaces on this machine"},
    {"fs_status", "show the J8 FS workspaces on this machine"},
    {"fs_heads", "show the J8 FS workspaces on this machine"},
    {"fs_log", "read the history of an J8 FS workspace (file names)"},
    {"fs_diff", "read the history of an J8 FS workspace (file names)"},
    {"wake", "send a Wake-on-LAN packet"},
    {"kill", "change the kill switch"},
    {"policy_put", "change the access policy"},
    {"approvals_decide", "decide an approval"},
    {"joins_create", "ask this machine to trust the caller (a person here confirms it)"},
    {"joins_confirm", "confirm a computer's join on this machine with its code"},
    {"trust_get", "read the caller's own trust record on this machine"},
    {"trust_put", "set the caller's own access on this machine to \"ask me each time\" (can only tighten)"},
};



const json::object* as_object(const json::value* v) { return v ? v->if_object() : nullptr; }

std::optional<std::string> member_text(const json::value* body, std::string_view name) {
  const auto* o = as_object(body);
  if (!o) return std::nullopt;
  const auto* m = o->if_contains(name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

std::string truncate_ellipsis(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(text::cut_at_char_boundary(s, max_bytes)) + "...";
}

std::string path_piece(std::string_view path, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) return "?";
    start = slash + 1;
  }
  auto end = path.find('/', start);
  return std::string(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

bool code_changing(std::string_view name) {
  std::string up(name);
  for (auto& c : up) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  for (std::string_view p : {"LD_", "DYLD_", "GIT_", "PYTHON", "PERL", "RUBY"}) {
    if (up.starts_with(p)) return true;
  }
  static constexpr std::array<std::string_view, 21> kExact = {
      "ENV",       "PS4",          "PATH",         "HOME",          "PAGER",          "EDITOR",
      "VISUAL",    "ZDOTDIR",      "COMSPEC",      "PATHEXT",       "BASH_ENV",       "LUA_INIT",
      "NODE_PATH", "SHELLOPTS",    "SSH_ASKPASS",  "NODE_OPTIONS",  "PSMODULEPATH",   "SUDO_ASKPASS",
      "_JAVA_OPTIONS", "PROMPT_COMMAND", "JAVA_TOOL_OPTIONS"};
  for (auto e : kExact) {
    if (up == e) return true;
  }
  return false;
}

std::string number_text(const json::value& v) {
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  return j8::json::write_compact(v);
}

std::string describe_run(const json::value* body) {
  const auto* o = as_object(body);
  if (!o) return "run a command";
  std::string out = "run command: " + text::shell_quote(member_text(body, "cmd").value_or(""));
  std::string args;
  if (const auto* a = o->if_contains("args"); a && a->is_array()) {
    for (const auto& v : a->as_array()) {
      if (!args.empty()) args += ' ';
      args += v.is_string() ? text::shell_quote(std::string_view(v.as_string())) : j8::json::write_compact(v);
    }
  }
  out += " " + args;
  if (auto cwd = member_text(body, "cwd")) out += " (in " + *cwd + ")";
  if (const auto* e = o->if_contains("env"); e && e->is_object() && !e->as_object().empty()) {
    std::string vars, risky;
    for (const auto& kv : e->as_object()) {
      std::string value = kv.value().is_string() ? std::string(kv.value().as_string()) : j8::json::write_compact(kv.value());
      if (value.size() > 120) value = std::string(text::cut_at_char_boundary(value, 115)) + "...";
      if (!vars.empty()) vars += ' ';
      vars += std::string(kv.key()) + "=" + text::shell_quote(value);
      if (code_changing(kv.key())) {
        if (!risky.empty()) risky += ", ";
        risky += std::string(kv.key());
      }
    }
    out += "\n with env " + vars;
    if (!risky.empty()) out += " [WARNING: " + risky + " change which code runs]";
  }
  return out;
}

std::string describe_input(const json::value* body) {
  const auto* o = as_object(body);
  if (!o) return "send input";
  std::string out = "send input: " + member_text(body, "action").value_or("");
  if (auto t = member_text(body, "text")) out += " " + text::shell_quote(*t);
  if (const auto* k = o->if_contains("keys"); k && k->is_array()) {
    std::string keys;
    for (const auto& v : k->as_array()) {
      if (!v.is_string()) continue;
      if (!keys.empty()) keys += '+';
      keys += std::string(v.as_string());
    }
    out += " " + keys;
  }
  const auto* el = o->if_contains("element");
  const auto* x = o->if_contains("x");
  const auto* y = o->if_contains("y");
  if (el && (el->is_uint64() || (el->is_int64() && el->as_int64() >= 0))) {
    out += " on element " + number_text(*el);
  } else if (x && y && x->is_number() && y->is_number()) {
    out += " at " + number_text(*x) + "," + number_text(*y);
  }
  if (const auto* w = o->if_contains("window"); w && (w->is_uint64() || (w->is_int64() && w->as_int64() >= 0))) {
    out += " (window " + number_text(*w) + ")";
  }
  return out;
}

}  // namespace

// Read as the handlers' query records read it (one decoder): form-decoded,
// invalid UTF-8 replaced, the first of a repeated parameter (which the
// handlers refuse).
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  for (auto& [key, value] : records::decode_query_pairs(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::string workspace_from_path(std::string_view path) {
  std::string ws = path_piece(path, 4);
  if (ws.size() > 64) ws = std::string(text::cut_at_char_boundary(ws, 64)) + "...";
  return ws;
}

std::string elide_middle(std::string_view textv, std::size_t max) {
  std::u32string cps = text::decode_utf8(textv);
  std::size_t count = cps.size();
  if (count <= max) return std::string(textv);
  std::size_t tail = max / 3;
  std::size_t head = max < tail + 40 ? 0 : max - tail - 40;
  std::size_t omitted = count - head - tail;
  return text::encode_utf8(cps.substr(0, head)) +
         fmt::format(" \u2026[{} characters not shown; see the full request]\u2026 ", omitted) +
         text::encode_utf8(cps.substr(count - tail));
}

RequestDescription describe_request(const http::RouteEntry& route, std::string_view path, std::string_view query,
                                    const boost::json::value* body, std::optional<std::string> resolved_path) {
  std::string_view name = route.name;
  std::string desc;
  std::optional<std::string> full;
  auto q = [&](std::string_view p) {
    if (p == "path" && resolved_path) return *resolved_path;
    return query_param(query, p).value_or("");
  };
  auto member_path = [&](std::string_view m) {
    if (resolved_path) return *resolved_path;
    return member_text(body, m).value_or("");
  };
  bool for_upload = query_param(query, "for") == std::optional<std::string>("upload");
  bool done = false;
  for (const auto& [n, t] : kFixed) {
    if (n == name) {
      desc = t;
      done = true;
    }
  }
  if (!done) {
    if (auto routed = approvals::describe_route_request(name, path, query, body)) {
      desc = std::move(routed->text);
      full = std::move(routed->detail);
      done = true;
    }
  }
  if (!done) {
    done = true;
    if (name == "files_list") desc = "list " + q("path");
    else if (name == "files_get") desc = "download " + q("path");
    else if (name == "files_partial") desc = "check the partial upload of " + q("path");
    else if (name == "files_put") desc = "upload a file to " + q("path");
    else if (name == "files_stat") desc = for_upload ? "upload files into " + q("path") : "inspect " + q("path");
    else if (name == "files_tree")
      desc = for_upload ? "upload files into " + q("path") : "list every file under " + q("path");
    else if (name == "files_untar") desc = "upload files into " + q("path");
    else if (name == "terminal") {
      desc = "open an interactive terminal";
      if (auto sh = query_param(query, "shell")) desc += " (" + *sh + ")";
    } else if (name == "files_bundle") desc = "download files from " + member_path("root");
    else if (name == "files_upload") desc = "upload a file to " + member_path("path") + " (parallel)";
    else if (name == "clipboard_put") {
      const auto* o = as_object(body);
      if (!o) {
        desc = "replace the clipboard";
      } else if (o->contains("image_png_b64")) {
        desc = "replace the clipboard with an image";
      } else {
        std::string t = member_text(body, "text").value_or("");
        desc = fmt::format("replace the clipboard text ({} chars): {}", text::count_chars(t),
                           text::shell_quote(truncate_ellipsis(t, 80)));
        full = "replace the clipboard text with: " + t;
      }
    } else if (name == "run") {
      desc = describe_run(body);
      if (as_object(body)) full = desc;
    } else if (name == "input") {
      desc = describe_input(body);
      if (as_object(body)) full = desc;
    } else if (name == "acp_session_prompt") {
      std::string key = text::shell_quote(path_piece(path, 4));
      auto t = member_text(body, "text");
      std::size_t images = 0;
      if (const auto* o = as_object(body)) {
        if (const auto* im = o->if_contains("images"); im && im->is_array()) images = im->as_array().size();
      }
      desc = fmt::format("send a prompt ({} chars{}) to agent session {}", t ? text::count_chars(*t) : 0,
                         images ? fmt::format(", {} images", images) : std::string(), key);
      if (t) full = "send this prompt to agent session " + key + ":\n" + *t;
    } else if (name.starts_with("code_")) {
      std::string_view p = path;
      if (p.size() > 7 && p.starts_with("/v1/code")) p.remove_prefix(8);
      desc = fmt::format("use Z8 Ozez on this machine (its terminals, agents and file edits): {} {}",
                         http::method_text(route.method), truncate_ellipsis(p, 120));
    } else if (name == "fs_snapshot")
      desc = "upload the current state of an J8 FS workspace folder to its bucket (workspace " +
             workspace_from_path(path) + ")";
    else if (name == "fs_verify")
      desc = "check the stored data of J8 FS workspace " + workspace_from_path(path) + " against its signed history";
    else if (name == "fs_sync") {
      const auto* o = as_object(body);
      const auto* en = o ? o->if_contains("enabled") : nullptr;
      bool on = en && en->is_bool() && en->as_bool();
      desc = fmt::format("turn automatic J8 FS syncing {} for workspace {}", on ? "on" : "off",
                         workspace_from_path(path));
    } else if (name == "fs_forget")
      desc = "remove J8 FS workspace " + workspace_from_path(path) +
             " from this machine (its stored data stays in the bucket)";
    else if (name == "fs_backend")
      desc = "replace the storage credentials of J8 FS workspace " + workspace_from_path(path);
    else if (name == "fs_gc")
      desc = "run garbage collection on J8 FS workspace " + workspace_from_path(path) +
             " (data nobody references for 7 days is deleted)";
    else if (name == "fs_recovery")
      desc = "export a recovery bundle (a key to open) for J8 FS workspace " + workspace_from_path(path);
    else if (name == "fs_keys")
      desc = "change keys of J8 FS workspace " + workspace_from_path(path) + " ()";
    else
      done = false;
  }
  if (!done) desc = std::string(name) + " " + std::string(query);

  RequestDescription d;
  std::string escaped = text::escape_untrusted(text::trim_white_space(desc));
  std::string f = full ? *full : escaped;
  if (f.size() > kFullBytes) f = std::string(text::cut_at_char_boundary(f, kFullBytes)) + "...";
  d.full = text::escape_untrusted(f);
  d.summary = elide_middle(escaped, kSummaryChars);
  return d;
}

}  // namespace j8::daemon::core
