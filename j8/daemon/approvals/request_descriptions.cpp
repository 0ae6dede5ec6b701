#include "j8/daemon/approvals/request_descriptions.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/records/query.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/approvals/prompt_texts.hpp"

namespace j8::daemon::approvals {

const boost::json::object* object_of(const boost::json::value* v) { return v ? v->if_object() : nullptr; }

const boost::json::value* member(const boost::json::value* v, std::string_view name) {
  const auto* o = object_of(v);
  return o ? o->if_contains(name) : nullptr;
}

bool has_member(const boost::json::value* v, std::string_view name) { return member(v, name) != nullptr; }

namespace {

namespace json = boost::json;

constexpr std::size_t kPromptLineLimit = 160;
constexpr std::string_view kPairTail = " with this machine (it will be able to view and control this screen)";

bool is_true(const json::value* v, std::string_view name) {
  const auto* m = member(v, name);
  return m && m->is_bool() && m->as_bool();
}

std::string text_or_empty(const json::value* v, std::string_view name) {
  return text_member(v, name).value_or("");
}

std::string quoted_cut(const std::optional<std::string>& value, std::size_t max) {
  return text::debug_quoted(cut_text(value.value_or(""), max));
}

// The piece at `index` of the path split at "/"; none past the end.
std::optional<std::string_view> path_piece(std::string_view path, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
  auto end = path.find('/', start);
  return path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string_view first_line(std::string_view text) {
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return text.back() == '\n' ? n : n + 1;
}

// Lets the person see that a prompt holds more than its shown first line.
std::string length_note(std::string_view prompt, std::string_view form) {
  const std::size_t lines = line_count(prompt);
  if (lines <= 1 && text::count_chars(first_line(prompt)) <= kPromptLineLimit) return {};
  return fmt::format(fmt::runtime(form), lines, text::count_chars(prompt));
}


bool is_hex_id(std::string_view id) {
  if (id.size() < 8) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string stream_pair_text(const json::value* body) {
  auto id = text_member(body, "client_id");
  std::string id_text = id && is_hex_id(*id) ? stream_client_id_text(*id) : std::string();
  if (auto name = text_member(body, "name")) return describe_stream_pair(id_text, *name);
  return fmt::format("pair a stream client{}{}", id_text, kPairTail);
}

std::optional<RouteText> agent_message_text(std::string_view path, const json::value* body) {
  auto prompt = text_member(body, "prompt");
  if (!prompt) return std::nullopt;
  return describe_agent_message(agent_id_from_path(path), *prompt);
}

}  // namespace

RouteText describe_agents_start(const json::value& body) {
  const std::string prompt = text_or_empty(&body, "prompt");
  const std::string tool = text_or_empty(&body, "tool");
  const std::string mode = text_member(&body, "permission_mode").value_or("default");
  std::string clauses = fmt::format("permission mode {}{}", mode, mode == "bypass" ? " = no confirmations at all" : "");
  if (auto cwd = text_member(&body, "cwd")) clauses += ", in " + *cwd;
  if (auto account = text_member(&body, "account")) {
    clauses += ", account " + *account;
  } else if (auto org = text_member(&body, "org")) {
    clauses += ", account org " + *org;
  }
  if (auto target = text_member(&body, "target_device")) clauses += ", controlling " + *target;
  RouteText out;
  out.detail = fmt::format("start a {} agent ({}) with this prompt:\n{}", tool, clauses, prompt);
  out.text = fmt::format("start a {} agent ({}): {}{}", tool, clauses, cut_text(first_line(prompt), kPromptLineLimit),
                         length_note(prompt, " [prompt: {} lines, {} chars; read it in full before approving]"));
  return out;
}

RouteText describe_agent_message(std::string_view agent_id, std::string_view prompt) {
  RouteText out;
  out.detail = fmt::format("send this follow-up to agent {}:\n{}", agent_id, prompt);
  out.text = fmt::format("send a follow-up to agent {} (it keeps its permission mode): {}{}", agent_id,
                         cut_text(first_line(prompt), kPromptLineLimit),
                         length_note(prompt, " [{} lines, {} chars; read it in full before approving]"));
  return out;
}

std::string describe_acp_session_start(const json::value& body) {
  std::vector<std::string> clauses;
  if (auto cwd = text_member(&body, "cwd")) clauses.push_back("in " + *cwd);
  clauses.push_back("mode " + text_member(&body, "mode").value_or("ask"));
  if (auto account = text_member(&body, "account")) clauses.push_back("account " + *account);
  if (const json::value* resume = member(&body, "resume")) {
    std::string clause;
    if (has_member(resume, "threadId")) {
      clause = "continue an earlier conversation";
    } else if (has_member(resume, "sessionKey")) {
      clause = "continue a stored session";
    }
    if (!clause.empty()) {
      if (is_true(&body, "fork")) clause += " as a copy";
      clauses.push_back(std::move(clause));
    }
  }
  if (is_true(&body, "j8Tools")) clauses.push_back("with J8's own tools");
  std::string joined;
  for (const auto& c : clauses) joined += (joined.empty() ? "" : ", ") + c;
  return fmt::format("start a {} agent session ({})", text::shell_quote(text_or_empty(&body, "provider")), joined);
}

std::string describe_fs_fork(std::string_view path, const json::value& body) {
  const std::string ws = workspace_name_from_path(path);
  const std::string dst = quoted_cut(text_member(&body, "dst"), 64);
  if (auto folder = text_member(&body, "path")) {
    return fmt::format("fork J8 FS workspace {} to a new branch {} and write its files into a new folder {}", ws, dst,
                       text::shell_quote(*folder));
  }
  return fmt::format("fork J8 FS workspace {} to a new branch {} (no files are written)", ws, dst);
}

std::string describe_fs_restore(std::string_view path, const json::value& body) {
  return fmt::format("write {} of J8 FS workspace {} into the folder {}{}", quoted_cut(text_member(&body, "ref"), 64),
                     workspace_name_from_path(path), text::shell_quote(text_or_empty(&body, "path")),
                     is_true(&body, "replace") ? " (swapping out its current contents)" : "");
}

std::string describe_fs_create(const json::value& body) {
  return fmt::format("{} J8 FS workspace {} syncing the folder {} to {} storage",
                     has_member(&body, "join") ? "join an existing" : "create an",
                     quoted_cut(text_member(&body, "name"), 64), text::shell_quote(text_or_empty(&body, "folder")),
                     text_member(member(&body, "backend"), "type").value_or("?"));
}

std::string describe_accounts_create(const json::value& body) {
  std::string settings;
  for (std::string_view name : {"provider", "auth", "kind", "key_env", "base_url", "base_url_env"}) {
    auto v = text_member(&body, name);
    if (!v) continue;
    settings += fmt::format("{}{} {}", settings.empty() ? "" : ", ", name, cut_text(*v, 80));
  }
  return fmt::format("add a {} account {}{}", text_or_empty(&body, "tool"), quoted_cut(text_member(&body, "label"), 60),
                     settings.empty() ? std::string() : fmt::format(" ({})", settings));
}

std::string describe_accounts_import(const json::value& body) {
  const json::value* a = member(&body, "account");
  std::string settings;
  for (std::string_view name : {"key_env", "base_url", "base_url_env"}) {
    std::string v = text_or_empty(a, name);
    if (!v.empty()) settings += fmt::format(", {} {}", name, cut_text(v, 80));
  }
  return fmt::format(
      "store a {} account {} ({}{}) in this machine's keychain (the request says it comes from {})",
      text_or_empty(a, "tool"), quoted_cut(text_member(a, "label"), 60), text_or_empty(a, "provider"), settings,
      cut_text(text_or_empty(&body, "from_device"), 40));
}

std::string describe_accounts_share(const json::value& body) {
  return fmt::format("send an account to {}", text_or_empty(&body, "device"));
}

std::string describe_voice_session_create(const json::value& body) {
  const std::string mode = text_or_empty(&body, "mode");
  std::string_view meaning = "open a voice session";
  if (mode == "speaker") meaning = "LISTEN to everything this machine plays";
  if (mode == "duplex") meaning = "LISTEN to everything this machine plays and play their microphone into it";
  if (mode == "mic") meaning = "play their microphone into this machine's virtual microphone";
  return fmt::format("open a voice session ({}): {}", mode, meaning);
}

std::string describe_record(const json::value& body) {
  std::uint64_t seconds = 0;
  if (const json::value* s = member(&body, "seconds")) {
    if (s->is_uint64()) seconds = s->as_uint64();
    if (s->is_int64() && s->as_int64() >= 0) seconds = static_cast<std::uint64_t>(s->as_int64());
  }
  return fmt::format("record the screen for {} s", seconds);
}

std::string describe_awake_put(const json::value& body) {
  return fmt::format("turn stay-awake {}", is_true(&body, "enabled") ? "on" : "off");
}

std::string stream_client_id_text(std::string_view client_id) {
  std::string head(client_id.substr(0, 8));
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fmt::format(" [id {}]", head);
}

std::string describe_stream_pair(std::string_view id_text, std::string_view name) {
  return fmt::format("pair the stream client {}{}{}", text::debug_quoted(cut_text(name, 64)), id_text, kPairTail);
}

std::string describe_stream_unpair(std::string_view name) {
  return fmt::format("remove the paired stream client {} from this machine", text::debug_quoted(cut_text(name, 64)));
}

std::string describe_import_settings_put(const json::value& body) {
  std::string fields;
  if (const auto* o = body.if_object()) {
    for (const auto& kv : *o) fields += (fields.empty() ? "" : ", ") + text::shell_quote(kv.key());
  }
  return fmt::format("change which agent conversations this machine indexes (fields: {})", fields);
}

std::optional<RouteText> describe_route_request(const http::RouteEntry& route, std::string_view path,
                                                std::string_view query, const json::value* body) {
  using D = http::Describer;
  const std::string_view fallback = route.description.text;
  auto fixed = [](std::string_view t) { return RouteText{std::string(t), std::nullopt}; };
  // The body's own sentence, or the row's text without a body.
  auto from_body = [&](std::string (*describe)(const json::value&)) {
    return fixed(body ? describe(*body) : std::string(fallback));
  };
  switch (route.description.by) {
    case D::agents_start: return body ? describe_agents_start(*body) : fixed(fallback);
    case D::agent_message:
      if (auto t = agent_message_text(path, body)) return t;
      return fixed(fallback);
    case D::fs_fork: return fixed(body ? describe_fs_fork(path, *body) : std::string(fallback));
    case D::fs_restore: return fixed(body ? describe_fs_restore(path, *body) : std::string(fallback));
    case D::stream_pair: return fixed(stream_pair_text(body));
    case D::stream_unpair:
      if (auto name = query_param(query, "name")) return fixed(describe_stream_unpair(*name));
      return fixed(fallback);
    case D::acp_session_start: return from_body(describe_acp_session_start);
    case D::fs_create: return from_body(describe_fs_create);
    case D::accounts_create: return from_body(describe_accounts_create);
    case D::accounts_import: return from_body(describe_accounts_import);
    case D::accounts_share: return from_body(describe_accounts_share);
    case D::voice_session_create: return from_body(describe_voice_session_create);
    case D::record: return from_body(describe_record);
    case D::awake_put: return from_body(describe_awake_put);
    case D::import_settings_put: return from_body(describe_import_settings_put);
    // The request-text builder's own.
    case D::text:
    case D::run:
    case D::input:
    case D::clipboard_put:
    case D::terminal:
    case D::code_proxy:
    case D::fs_sync:
    case D::acp_session_prompt: break;
  }
  return std::nullopt;
}

// Read as the handlers' query records read it (one decoder): form-decoded,
// invalid UTF-8 replaced, the first of a repeated parameter (which the
// handlers refuse).
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  for (auto& [key, value] : records::decode_query_pairs(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::optional<std::string> text_member(const json::value* body, std::string_view name) {
  const json::value* m = member(body, name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

std::size_t char_count(std::string text) { return text::count_chars(text); }

std::string workspace_name_from_path(std::string_view path) {
  auto piece = path_piece(path, 4);
  return piece ? cut_text(*piece, 64) : std::string("?");
}

std::string agent_id_from_path(std::string_view path) {
  auto piece = path_piece(path, 3);
  return piece && !piece->empty() ? std::string(*piece) : std::string("?");
}

}  // namespace j8::daemon::approvals
