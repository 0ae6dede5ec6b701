/*
 * Reads MCP server entries from JSON or TOML and reduces them to what may be shown. Both formats
 * end in one reader: TOML is first turned into a JSON value, and the Record tables below map every
 * spelling to one RawMcp. build_mcp_entry then derives the program, package, host, transport and
 * secret flag from that, and merge_mcp_entries joins entries that describe the same server. Values
 * of environment variables and headers are dropped while reading, so later steps see only their
 * names.
 */
#include "remote/shared/j8-agentkit/src/config/mcp.hpp"

#include <algorithm>
#include <sstream>
#include <unordered_map>
#include <fmt/format.h>

#include "base/json/read_error.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "remote/shared/j8-agentkit/src/records/json_forms.hpp"
#include "remote/shared/j8-agentkit/src/toml_text.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace {

// An object's member names, sorted, each once; the values are read past.
// Null is no set at all.
struct NameSetCodec {
  using Wire = std::optional<KeySet>;
  static std::optional<NameSet> decode(Wire&& o) {
    if (!o) return std::nullopt;
    return std::move(o->names);
  }
  static Wire encode(const NameSet& names) { return KeySet{names}; }
  static constexpr std::string_view expecting = "a map";
};

// The three forms, tried in order; the value is taken whole first. Null is
// no command at all.
struct CommandCodec {
  using Wire = boost::json::value;
  // An empty array is still a command, with no words in it; build_mcp_entry then finds no program.
  static std::optional<CommandField> decode(Wire&& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_array()) {
      std::vector<std::string> list;
      bool all_strings = true;
      for (const auto& e : v.get_array()) {
        if (!e.is_string()) {
          // One element that is not a string rejects the whole list: ["npx", 1] is no object
          // either, so it ends at the throw below.
          all_strings = false;
          break;
        }
        list.emplace_back(e.get_string());
      }
      if (all_strings) return CommandField(std::move(list));
    }
    if (v.is_object()) {
      try {
        // The object reader's own error is dropped, so every failed form gives the one message
        // below.
        return CommandField(j8::json::from_value<CommandObject>(v));
      } catch (const j8::json::ReadError&) {
      }
    }
    throw j8::json::DataError("data did not match any variant of untagged enum CommandField");
  }
  static Wire encode(const CommandField&) { return nullptr; }
};

}  // namespace

}  // namespace j8::agentkit

template <>
struct j8::json::Record<j8::agentkit::CommandObject> {
  using T = j8::agentkit::CommandObject;
  static constexpr std::string_view name = "Obj";
  static constexpr auto members = std::make_tuple(field("path", &T::path), field("args", &T::args, defaulted));
};

// Aliases bring the agents' different spellings into one field, so the code after this knows a
// single name for each. The order of the members is also their position in the array form: moving
// one changes what such an array means.
template <>
struct j8::json::Record<j8::agentkit::RawMcp> {
  using T = j8::agentkit::RawMcp;
  static constexpr std::string_view name = "RawMcp";
  // Every member may be missing, also from the end of the array form.
  static constexpr auto members = std::make_tuple(
      field("command", &T::command, defaulted, with_codec<j8::agentkit::CommandCodec>),
      field("args", &T::args, defaulted),
      field("env", &T::env, defaulted, alias("environment"), with_codec<j8::agentkit::NameSetCodec>),
      field("url", &T::url, defaulted, alias("httpUrl"), alias("serverUrl")),
      field("headers", &T::headers, defaulted, alias("http_headers"), with_codec<j8::agentkit::NameSetCodec>),
      field("envHeaders", &T::env_headers, defaulted, alias("env_http_headers"),
            with_codec<j8::agentkit::NameSetCodec>),
      field("bearerTokenEnvVar", &T::bearer_token_env_var, defaulted, alias("bearer_token_env_var")),
      field("type", &T::type, defaulted, alias("transport")), field("disabled", &T::disabled, defaulted),
      field("enabled", &T::enabled, defaulted));
};

namespace j8::agentkit {

namespace {

// Rebuilds a TOML node as JSON, going down through tables and arrays, so that read_mcp_entry_json
// serves both formats and the aliases and forms of `command` need no second reader.
boost::json::value toml_to_json(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    boost::json::object o;
    for (const auto& [k, v] : *t) o.emplace(std::string_view(k.str()), toml_to_json(v));
    return o;
  }
  if (const auto* a = n.as_array()) {
    boost::json::array out;
    for (const auto& e : *a) out.push_back(toml_to_json(e));
    return out;
  }
  if (const auto* s = n.as_string()) return boost::json::string(s->get());
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  // Dates and times: their TOML text.
  std::ostringstream text;
  n.visit([&](const auto& v) { text << v; });
  return boost::json::string(text.str());
}

// Searched for as plain substrings of lowered text, so each marker must be in lower case or it can
// never match. "--api-key" matches by "key", but so does "monkey": the list prefers a false alarm
// to a missed secret.
constexpr std::string_view kSecretMarkers[] = {"key",  "token", "secret", "password", "passwd", "bearer",
                                               "auth", "credential", "pat_", "sk-", "ghp_", "xox"};

bool has_marker(std::string_view lowered) {
  return std::any_of(std::begin(kSecretMarkers), std::end(kSecretMarkers),
                     [&](std::string_view m) { return lowered.find(m) != std::string_view::npos; });
}

// Cuts at white space only; quotes have no meaning here and stay in the words. Blank text gives no
// words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text::is_c_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !text::is_c_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Decides whether an argument can be shown as a package name, and refuses when unsure.
// "@scope/server" passes with its single slash; without a scope no slash is allowed and the name
// needs "mcp" or a hyphen, so "mcp-files" passes and "server" does not.
bool package_like(std::string_view a) {
  if (a.empty() || a.front() == '-') return false;
  if (a.find_first_of("=\\:") != std::string_view::npos) return false;
  // The secret test also refuses 32 or more characters drawn only from its token set. An "@" is
  // outside that set, so scoped names can run up to 79 characters.
  if (looks_like_secret(a) || a.size() >= 80) return false;
  std::string_view body = a.front() == '@' ? a.substr(1) : a;
  for (char c : body) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_' ||
              c == '@';
    if (!ok) return false;
  }
  auto slashes = std::count(a.begin(), a.end(), '/');
  if (a.front() == '@') {
    if (slashes != 1) return false;
  } else if (slashes != 0 || (a.find("mcp") == std::string_view::npos && a.find('-') == std::string_view::npos)) {
    return false;
  }
  return !a.ends_with(".js") && !a.ends_with(".py");
}

// Cuts at either kind of slash on every platform, since a config may hold a Windows path anywhere:
// "C:\tools\npx.cmd" gives "npx".
std::string program_file_name(std::string_view program) {
  auto cut = program.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? program : program.substr(cut + 1);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  while (name.ends_with(".cmd")) name.remove_suffix(4);
  return std::string(name);
}

}  // namespace

ConfigSource make_config_source(const AgentEnv& env, std::string_view tool, std::string_view scope,
                                const std::filesystem::path& path, const std::optional<std::filesystem::path>& project) {
  ConfigSource s{std::string(tool), std::string(scope), tilde_path(path, env.home), std::nullopt};
  if (project) s.project = tilde_path(*project, env.home);
  return s;
}

// Copies the text once, dropping comments and trailing commas; `in_string` keeps "//" or a comma
// inside a string untouched. A comment that is never closed drops the rest of the text, and a
// result that is not valid UTF-8 becomes an empty text.
std::string strip_jsonc(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < t.size()) {
        // The escaped character is copied together with its backslash, so that \" does not end the
        // string.
        out += t[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      std::size_t nl = t.find('\n', i);
      if (nl == std::string_view::npos) break;
      // The loop's own ++i then lands on the line feed. `nl` is at least i + 2 here, so the
      // subtraction cannot wrap.
      i = nl - 1;  // the line feed itself stays
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      std::size_t end = t.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // Stands on the closing slash; ++i moves past it.
      i = end + 1;
    } else if (c == ',') {
      std::size_t j = i + 1;
      while (j < t.size() && text::is_c_space(t[j])) ++j;
      // The comma goes and the white space after it stays: "[1, 2, ]" becomes "[1, 2 ]".
      if (j < t.size() && (t[j] == '}' || t[j] == ']')) continue;
      out += c;
    } else {
      out += c;
    }
  }
  return j8::text::is_valid_utf8(out) ? out : std::string();
}

RawMcp read_mcp_entry_json(const boost::json::value& value) { return j8::json::from_value<RawMcp>(value); }

// A missing `mcp_servers` or `plugins` key just leaves its list empty, while one that is not a
// table fails the whole document. Of a plugin only the name is taken, whatever its value.
CodexConfigView read_codex_mcp_document(std::string_view text) {
  toml::table doc = parse_toml(text);
  CodexConfigView view;
  if (const auto* servers = doc.get("mcp_servers")) {
    const auto* t = servers->as_table();
    if (!t) throw j8::Error(fmt::format("invalid type for `mcp_servers`, expected a table at line {}", servers->source().begin.line));
    for (const auto& [name, entry] : *t) {
      try {
        view.servers.emplace_back(std::string(name.str()), read_mcp_entry_json(toml_to_json(entry)));
      } catch (const j8::json::ReadError&) {
        // An entry that does not read is left out; its neighbours stay.
      }
    }
  }
  if (const auto* plugins = doc.get("plugins")) {
    const auto* t = plugins->as_table();
    if (!t) throw j8::Error(fmt::format("invalid type for `plugins`, expected a table at line {}", plugins->source().begin.line));
    for (const auto& [name, entry] : *t) view.plugins.emplace_back(name.str());
  }
  return view;
}

// Three tests, any of which is enough: user info in a URL, a marker word, or a long run of token
// characters.
bool looks_like_secret(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = text.substr(scheme + 3);
    // Only the part before the path or query counts, so an "@" further on, as in a scoped
    // package's path, is not user info.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    if (authority.find('@') != std::string_view::npos) return true;
  }
  if (has_marker(lower_unicode(text))) return true;
  // Length and character set alone decide, so a long plain path is taken for a secret too.
  if (text.size() >= 32) {
    bool token = std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("+-./=_").find(c) != std::string_view::npos;
    });
    if (token) return true;
  }
  return false;
}

// Works in order: program and arguments first, since the transport, secret flag and package all
// depend on them. "/usr/bin/npx -y mcp-files" gives the command "npx", the package "mcp-files" and
// the transport stdio.
McpServerEntry build_mcp_entry(const RawMcp& raw, std::string name, ConfigSource source) {
  std::optional<std::string> program;
  std::vector<std::string> args;
  if (raw.command) {
    if (const auto* text = std::get_if<std::string>(&*raw.command)) {
      // A whole command line in one text: its program, then its arguments,
      // so that no argument rides along in the program's name.
      auto words = split_words(*text);
      if (!words.empty()) {
        program = words.front();
        args.assign(words.begin() + 1, words.end());
      }
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&*raw.command)) {
      if (!list->empty()) {
        program = list->front();
        args.assign(list->begin() + 1, list->end());
      }
    } else {
      const auto& obj = std::get<CommandObject>(*raw.command);
      program = obj.path;
      args = obj.args;
    }
  }
  // A separate `args` member follows the arguments that came with the command, whichever form that
  // had.
  if (raw.args) args.insert(args.end(), raw.args->begin(), raw.args->end());

  McpServerEntry e;
  e.name = std::move(name);
  bool url_secret = false;
  if (raw.url) {
    const std::string& url = *raw.url;
    if (auto scheme = url.find("://"); scheme != std::string::npos) {
      std::string_view rest = std::string_view(url).substr(scheme + 3);
      std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
      bool userinfo = authority.find('@') != std::string_view::npos;
      // The host starts after the last "@" and ends at the first colon: "u:p@Host:8080" gives
      // "host", so neither user info nor port is shown.
      std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
      host = host.substr(0, host.find(':'));
      if (!host.empty()) e.url_host = lower_unicode(host);
      auto q = rest.find('?');
      std::string query = q == std::string_view::npos ? std::string() : lower_unicode(rest.substr(q + 1));
      // Only this flag leaves the block; the query text itself is never stored in the entry.
      url_secret = userinfo || has_marker(query);
    }
  }
  if (raw.env) e.env_names = *raw.env;
  if (raw.headers) e.header_names = *raw.headers;
  if (raw.env_headers) e.header_names.insert(e.header_names.end(), raw.env_headers->begin(), raw.env_headers->end());

  std::optional<McpTransport> asked;
  if (raw.type) {
    std::string t = lower_unicode(*raw.type);
    if (t == "stdio" || t == "local") asked = McpTransport::stdio;
    if (t == "http" || t == "remote" || t == "streamablehttp" || t == "streamable-http") asked = McpTransport::http;
    if (t == "sse") asked = McpTransport::sse;
  }
  // A recognised `type` wins. An unknown one counts as missing, and then a program goes before a
  // URL: an entry with both is stdio.
  e.transport = asked ? *asked : program ? McpTransport::stdio : raw.url ? McpTransport::http : McpTransport::unknown;

  // Any environment or header name is enough, whatever it is called, because its value was not
  // kept and cannot be judged.
  e.uses_secrets = !e.env_names.empty() || !e.header_names.empty() || url_secret || raw.bearer_token_env_var.has_value() ||
                   std::any_of(args.begin(), args.end(), [](const std::string& a) { return looks_like_secret(a); });
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The value after a secret-looking flag must not be shown as a package. In "--token abc-def
    // mcp-files", "abc-def" would pass package_like by its hyphen; it is skipped and "mcp-files"
    // is taken.
    if (i > 0 && args[i - 1].starts_with('-') && looks_like_secret(args[i - 1])) continue;
    if (package_like(args[i])) {
      e.package = args[i];
      break;
    }
  }
  if (program) e.command = program_file_name(*program);
  // These compare optionals, so a missing member matches neither side and the entry stays enabled.
  e.disabled = raw.disabled == true || raw.enabled == false;
  e.sources.push_back(std::move(source));
  return e;
}

// Keeps the first entry of each server, in input order, and folds later ones into it: sources are
// appended, the secret flag is joined by "or", and missing names are added. `disabled` stays as
// the first entry has it.
std::vector<McpServerEntry> merge_mcp_entries(std::vector<McpServerEntry> entries) {
  std::vector<McpServerEntry> kept;
  // One server: the same name in any case, transport, program, package and host.
  std::unordered_map<std::string, std::size_t> by_key;
  for (auto& e : entries) {
    std::string key = lower_unicode(e.name);
    for (const auto* part : {&e.command, &e.package, &e.url_host}) {
      // The mark tells a missing part from an empty one and keeps neighbouring parts apart.
      // Without it, a command "x" and a package "x" would give the same key.
      key += part->has_value() ? '\x01' : '\x02';
      if (*part) key += **part;
    }
    key += static_cast<char>('0' + static_cast<int>(e.transport));
    // The map holds positions in `kept`, not pointers, because `kept` may move its elements as it
    // grows. For a known key the stored position is left alone.
    auto [at, fresh] = by_key.try_emplace(std::move(key), kept.size());
    if (fresh) {
      kept.push_back(std::move(e));
      continue;
    }
    auto match = kept.begin() + static_cast<std::ptrdiff_t>(at->second);
    match->sources.insert(match->sources.end(), e.sources.begin(), e.sources.end());
    match->uses_secrets = match->uses_secrets || e.uses_secrets;
    for (auto list : {&McpServerEntry::env_names, &McpServerEntry::header_names}) {
      for (const auto& n : e.*list) {
        auto& mine = (*match).*list;
        if (std::find(mine.begin(), mine.end(), n) == mine.end()) mine.push_back(n);
      }
    }
  }
  return kept;
}

}  // namespace j8::agentkit
