// `j8 fs`: the J8 FS workspace commands. Each is one request to a daemon's
// /v1/fs/workspaces routes and a few lines of output; secrets come from
// standard input or a hidden prompt, never from arguments.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/core.h>

#include "base/json/member.hpp"
#include "base/json/writer.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/transfer_commands.hpp"
#include "j8/commands/workspace.hpp"

namespace j8::commands {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Limits by kind of request: kRead serves the GETs, kRestore the two commands that may write
// workspace files out (restore and fork), kSync the sync switch, and kLong the rest, among them
// the requests that wait for a person to confirm.
constexpr client::Limit kRead = 600s;
constexpr client::Limit kLong = 3600s;
constexpr client::Limit kRestore = 3750s;
constexpr client::Limit kSync = 300s;

using j8::json::member;

// A name: the string, else the fallback.
std::string name_of(const json::value& v, std::string_view key, std::string_view fallback = "?") {
  // A member of another type counts as absent: {"name": 5} gives the fallback, not "5".
  auto* m = member(v, key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string(fallback);
}

// A number or count as its JSON text; absent is null.
std::string text_of(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  // A string would keep its JSON quotes here, so names go through name_of and counts through this.
  return m ? j8::json::write_compact(*m) : std::string("null");
}

// Only a JSON true counts. Absent, null or the string "true" are all false, so a missing can_write
// reads as "reader" and a missing ok as a failed verification.
bool flag_of(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  return m && m->is_bool() && m->get_bool();
}

std::string role(const json::value& v) { return flag_of(v, "can_write") ? "writer" : "reader"; }

// Null both for a missing member and for one that is no array, so callers need a single test. The
// pointer leads into v and is valid only while v lives unchanged.
const json::array* array_of(const json::value& v, std::string_view key) {
  auto* m = member(v, key);
  return m ? m->if_array() : nullptr;
}

// Written by length and not as a format string, so a % or a zero byte in a daemon's text comes out
// as it is. The flush puts a prompt on screen before the read that follows it.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Hidden prompts, progress notices and warnings go this way, which keeps them out of a redirected
// standard output.
void err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void print_json_pretty(const json::value& v) { out(j8::json::write_pretty(v) + "\n"); }

// Shows the first checkout only. "-" means there is no checkout; a checkout without a folder name
// gives "?".
std::string first_folder(const json::value& v) {
  if (auto* c = array_of(v, "checkouts"); c && !c->empty()) return name_of((*c)[0], "folder");
  return "-";
}

}  // namespace

// Two combinations pass: a local folder alone, or endpoint and bucket together without a local
// folder. Everything else throws, for example an endpoint without a bucket, or a local folder with
// a bucket. For a local folder, region and allow_http are not used.
json::object workspace_storage_spec(const std::optional<std::string>& local, const std::optional<std::string>& endpoint,
                                    const std::optional<std::string>& bucket, const std::string& region,
                                    bool allow_http) {
  if (local && !endpoint && !bucket) return json::object{{"type", "local"}, {"path", *local}};
  if (!local && endpoint && bucket) {
    json::object o;
    o["type"] = "s3";
    o["endpoint"] = *endpoint;
    o["bucket"] = *bucket;
    o["region"] = region;
    o["allow_http"] = allow_http;
    return o;
  }
  throw j8::Error("give either --local <folder> or --endpoint <url> --bucket <name>");
}

// Meaning comes from position: the first non-blank line is the key id, the second the secret key,
// the third the session token; further lines are ignored. Blank lines do not count, so "AK", an
// empty line and "SK" give the id AK, the secret SK and a null token.
json::object credentials_from_text(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  // With <= the last line is read even without a closing newline. For "a\nb" the steps are i=0,
  // j=1, then i=2, j=3, then i=4, past the size of 3. For "a\n" there is one more round at i=2
  // with an empty line, which is dropped.
  while (i <= input.size()) {
    std::size_t j = input.find('\n', i);
    if (j == std::string_view::npos) j = input.size();
    std::string_view line = text::trim_white_space(input.substr(i, j - i));
    if (!line.empty()) lines.emplace_back(line);
    i = j + 1;
  }
  if (lines.empty()) throw j8::Error("no access key id on stdin");
  if (lines.size() < 2) throw j8::Error("no secret key on stdin");
  json::object o;
  o["access_key_id"] = lines[0];
  o["secret_access_key"] = lines[1];
  // No token is sent as null and not left out, so the object has the same three members in each
  // case.
  if (lines.size() > 2) o["session_token"] = lines[2];
  else o["session_token"] = nullptr;
  return o;
}

// Asks on the terminal with echo off and returns the trimmed line. Piped input is refused here,
// since a prompt makes sense only with a person to answer it. The result may be empty; what that
// means is up to the caller, and for the session token it means none.
std::string read_key_from_stdin(std::string_view prompt) {
  if (!::isatty(STDIN_FILENO))
    throw j8::Error("no key given: pipe it in with --key-stdin, or run this in a terminal to be asked");
  err(std::string(prompt));
  termios old{};
  // `old` holds the terminal's settings only if this call worked, so both the change and the
  // restore depend on `hidden`.
  bool hidden = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (hidden) {
    termios quiet = old;
    // Only ECHO is cleared. The terminal stays in its line mode, so backspace and Enter work as
    // usual while the secret is typed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  bool ok = static_cast<bool>(std::getline(std::cin, line));
  // Put back before the check below can throw; otherwise the person's shell would be left without
  // echo.
  if (hidden) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  // The Enter key was not echoed either, so the cursor is still on the prompt's line.
  err("\n");
  // End of input is no error: Ctrl-D after some text gives that text, and on an empty line it
  // gives an empty key.
  if (!ok && !std::cin.eof()) throw j8::Error("reading the key");
  return std::string(text::trim_white_space(line));
}

// Both ways give the same three members, so callers need not know whether the values were piped or
// typed.
json::object read_workspace_credentials(bool from_stdin) {
  if (from_stdin) {
    // Reads up to the end of input, so nothing can be asked for on a piped standard input
    // afterwards.
    std::stringstream ss;
    ss << std::cin.rdbuf();
    return credentials_from_text(ss.str());
  }
  if (!::isatty(STDIN_FILENO))
    throw j8::Error("no credentials given: pipe them in with --credentials-stdin, or run this in a terminal to be asked");
  // The key id is typed visibly; the secret and the token go through the hidden read.
  out("Access key id: ");
  std::string id;
  std::getline(std::cin, id);
  json::object o;
  o["access_key_id"] = std::string(text::trim_white_space(id));
  o["secret_access_key"] = read_key_from_stdin("Secret access key (hidden): ");
  std::string token = read_key_from_stdin("Session token (hidden, empty if none): ");
  if (token.empty()) o["session_token"] = nullptr;
  else o["session_token"] = token;
  return o;
}

// Only the name is encoded. The suffix goes in as it stands, so it must be a literal route
// starting with a slash, or empty to address the workspace itself, as forget does.
std::string workspace_api_path(std::string_view name, std::string_view suffix) {
  return "/v1/fs/workspaces/" + client::form_encode(name) + std::string(suffix);
}

// An answer that is not an array is treated like an empty list and gives the hint to create a
// workspace.
std::string fs_list_text(const json::value& answer, const std::string& device) {
  auto* a = answer.if_array();
  if (!a || a->empty()) return fmt::format("No J8 FS workspaces on {}. Create one with `j8 fs create`.\n", device);
  std::string s;
  for (const auto& w : *a) {
    // Three cases: without a sync array the brackets stay empty, an empty array reads "sync off",
    // and otherwise the state of the first entry stands for the whole workspace, "?" if it has
    // none.
    std::string sync;
    if (auto* arr = array_of(w, "sync")) {
      if (arr->empty()) sync = "sync off";
      else {
        auto* st = member((*arr)[0], "status");
        sync = "sync " + (st ? name_of(*st, "state") : std::string("?"));
      }
    }
    // The widths are minimums: a name longer than 20 characters is printed in full and pushes the
    // rest of its line to the right.
    s += fmt::format("{:<20} {:<6} {:<6} {}  {}  [{}]\n", name_of(w, "name"), name_of(w, "engine"), role(w),
                     first_folder(w), name_of(w, "backend", "-"), sync);
  }
  return s;
}

// One summary line, then a block for each checkout, then the heads. A section whose array is
// missing from the answer is left out without a word.
std::string fs_status_text(const json::value& a) {
  std::string s = fmt::format("{} ({}), engine {}, {}, {}\n", name_of(a, "name"), name_of(a, "id"),
                              name_of(a, "engine"), role(a), name_of(a, "backend", "-"));
  if (auto* cs = array_of(a, "checkouts")) {
    for (const auto& c : *cs) {
      s += fmt::format("  checkout {} -> head {}  folder {}\n", name_of(c, "name"), name_of(c, "head"),
                       name_of(c, "folder"));
      s += fmt::format("    last snapshot: {}\n", name_of(c, "last_snapshot", "none"));
      auto* sync = member(c, "sync");
      // A missing sync member and a null one both mean off.
      if (!sync || !sync->is_object()) s += "    sync: off\n";
      else {
        auto* le = member(*sync, "last_error");
        // The error part is added only for a string, so a null last_error prints nothing.
        s += fmt::format("    sync: {} ({}){}\n", name_of(*sync, "state"), name_of(*sync, "durability"),
                         le && le->is_string() ? " last error: " + std::string(le->get_string()) : std::string());
      }
      // Printed only when the answer carries this comparison; a count missing from it shows as
      // null.
      if (auto* l = member(c, "local"); l && l->is_object())
        s += fmt::format("    folder vs head: {} added, {} changed, {} removed\n", text_of(*l, "added"),
                         text_of(*l, "modified"), text_of(*l, "removed"));
    }
  }
  if (auto* hs = array_of(a, "heads"))
    for (const auto& h : *hs)
      s += fmt::format("  head {:<16} seq {:<4} -> {}\n", name_of(h, "name"), text_of(h, "seq"), name_of(h, "snap"));
  return s;
}

std::string fs_heads_text(const json::value& a) {
  std::string s;
  if (auto* arr = a.if_array())
    for (const auto& h : *arr) {
      // Stays empty unless forked_from names a head, so an ordinary head's line just ends after
      // its snapshot.
      std::string fork;
      if (auto* f = member(h, "forked_from"))
        if (auto* head = member(*f, "head"); head && head->is_string())
          fork = fmt::format("(fork of {})", std::string(head->get_string()));
      s += fmt::format("{:<20} seq {:<4} {}  {}\n", name_of(h, "name"), text_of(h, "seq"), name_of(h, "snap"), fork);
    }
  return s;
}

// Device and message fall back to nothing and not to "?", so an entry saved without a message does
// not look damaged.
std::string fs_log_text(const json::value& a) {
  std::string s;
  if (auto* arr = a.if_array())
    for (const auto& e : *arr)
      s += fmt::format("{}  {}  {:>6} files  {}  {}\n", name_of(e, "id"), text_of(e, "ts"), text_of(e, "files"),
                       name_of(e, "device", ""), name_of(e, "message", ""));
  return s;
}

std::string fs_diff_text(const json::value& a) {
  std::string s;
  if (auto* cs = array_of(a, "changes"))
    for (const auto& c : *cs) s += fmt::format("{} {}\n", name_of(c, "op"), name_of(c, "path"));
  // The totals are the answer's own counts, not a tally of the lines printed above, so the two can
  // differ.
  s += fmt::format("{} added, {} removed, {} modified, {} permission-only\n", text_of(a, "added"),
                   text_of(a, "removed"), text_of(a, "modified"), text_of(a, "mode_only"));
  return s;
}

// Only a true ok reads as OK. In any other case the two lists are counted, a missing list as 0, so
// "0 missing, 0 corrupt" can appear for an answer that is still not OK.
std::string fs_verify_text(const json::value& a) {
  std::string tail;
  if (flag_of(a, "ok")) tail = "OK";
  else {
    auto count = [&](std::string_view k) { auto* x = array_of(a, k); return x ? x->size() : 0; };
    tail = fmt::format("{} missing, {} corrupt", count("missing"), count("corrupt"));
  }
  return fmt::format("{} heads, {} snapshots, {} objects expected: {}\n", text_of(a, "heads"), text_of(a, "snapshots"),
                     text_of(a, "objects_expected"), tail);
}

namespace {

// One call operator for each subcommand, picked by std::visit in fs_command. Most build a body or
// query, await one request and then print the whole answer as JSON or a short text. A failed
// request leaves as an exception, so code after a co_await runs only on success. The client is
// held by reference and must outlive the awaited call.
struct Visitor {
  const client::DaemonClient& c;
  bool as_json;

  // The path and query are taken by value so that they live in the coroutine's frame; a reference
  // to a caller's temporary might not last until the request is made.
  boost::asio::awaitable<json::value> get(std::string path, client::Query q) const {
    co_return co_await c.get_json(std::move(path), std::move(q), kRead);
  }
  boost::asio::awaitable<json::value> get(std::string path) const {
    client::Query none;
    co_return co_await c.get_json(std::move(path), std::move(none), kRead);
  }
  boost::asio::awaitable<json::value> send(std::string method, std::string path, json::object body,
                                           client::Limit limit) const {
    co_return co_await c.send_json(std::move(method), std::move(path), std::move(body), limit);
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::List&) const {
    auto a = co_await get("/v1/fs/workspaces");
    if (as_json) print_json_pretty(a);
    else out(fs_list_text(a, c.name));
  }

  json::object backend_body(const j8::cli::CreateArgs& a) const {
    json::object body;
    body["name"] = a.name;
    body["folder"] = a.folder;
    body["engine"] = a.engine;
    body["backend"] = workspace_storage_spec(a.local, a.endpoint, a.bucket, a.region, a.allow_http);
    // Left out of the body when not given, so the choice of a prefix stays with the daemon.
    if (a.prefix) body["prefix"] = *a.prefix;
    return body;
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Create& a) const {
    // Built before credentials are asked for: a wrong mix of storage options fails before the
    // person has typed a secret.
    json::object body = backend_body(a);
    if (!a.local) body["credentials"] = read_workspace_credentials(a.credentials_stdin);
    err(fmt::format("Creating the workspace; the person at {} confirms it with the system sign-in...\n", c.name));
    // The answer comes only after somebody has confirmed at the other device, hence the long limit
    // and the notice printed first.
    auto r = co_await send("POST", "/v1/fs/workspaces", std::move(body), kLong);
    if (as_json) co_return print_json_pretty(r);
    out(fmt::format("Created workspace {} ({}). Folder: {}\n", name_of(r, "name"), name_of(r, "id"), first_folder(r)));
    out(fmt::format("Save the first snapshot with `j8 fs snapshot {}`; keep it saved automatically with `j8 fs sync {} on`.\n",
                    a.name, a.name));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Join& a) const {
    std::ifstream in(a.bundle, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (!in) {
      std::error_code ec(errno, std::generic_category());
      try {
        // Thrown and caught on the spot so that throw_with_context has a current exception to add
        // the file's name to.
        throw j8::Error(ec.message());
      } catch (...) {
        throw_with_context(fmt::format("reading {}", a.bundle));
      }
    }
    std::string bundle = ss.str();
    // Valid UTF-8 comes back unchanged, so a difference means the file holds other bytes. This is
    // found out before the secret is asked for.
    if (text::to_valid_utf8(bundle) != bundle) throw j8::Error(fmt::format("reading {}: not UTF-8 text", a.bundle));
    std::string secret = read_key_from_stdin("Recovery secret (hidden): ");
    json::object body;
    body["name"] = a.name;
    body["folder"] = a.folder;
    body["engine"] = a.engine;
    body["backend"] = workspace_storage_spec(a.local, a.endpoint, a.bucket, a.region, a.allow_http);
    // The join member is what sets this request apart from a create on the same route. Trimming
    // keeps the file's closing newline out of the bundle.
    body["join"] = json::object{{"bundle_b64", std::string(text::trim_white_space(bundle))}, {"secret", secret}, {"prefix", a.prefix}};
    if (!a.local) body["credentials"] = read_workspace_credentials(a.credentials_stdin);
    auto r = co_await send("POST", "/v1/fs/workspaces", std::move(body), kLong);
    if (as_json) co_return print_json_pretty(r);
    out(fmt::format("Joined workspace {} ({}) as a {}.\n", name_of(r, "name"), name_of(r, "id"), role(r)));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Status& a) const {
    // Both switches are sent in either state, as the words true and false; the checkout is sent
    // only if one was named.
    client::Query q{{"scan", a.scan ? "true" : "false"}, {"remote", a.remote ? "true" : "false"}};
    if (a.checkout) q.emplace_back("checkout", *a.checkout);
    auto r = co_await get(workspace_api_path(a.workspace, "/status"), q);
    if (as_json) print_json_pretty(r);
    else out(fs_status_text(r));
  }

  // Optional fields are left out of the body when not given, unlike in gc and sync, which send
  // null.
  boost::asio::awaitable<void> operator()(const j8::cli::fs::Snapshot& a) const {
    json::object body;
    body["force_reingest"] = a.reingest_all;
    if (a.message) body["message"] = *a.message;
    if (a.checkout) body["checkout"] = *a.checkout;
    if (a.on_conflict) body["on_conflict"] = *a.on_conflict;
    auto r = co_await send("POST", workspace_api_path(a.workspace, "/snapshot"), std::move(body), kLong);
    // JSON output returns before the outcome is looked at: a conflict then shows in the printed
    // answer and is not thrown.
    if (as_json) co_return print_json_pretty(r);
    std::string outcome = name_of(r, "outcome", "");
    // A conflict is the command's failure although the state was saved, because the head does not
    // point at it. The message names the saved snapshot so that it can be found again.
    if (outcome == "conflict")
      throw j8::Error(fmt::format(
          "another writer moved head {} first (now at {}). Your state is saved as snapshot {} but not published. Use "
          "--on-conflict fork:<name> or overwrite.",
          name_of(r, "head"), name_of(r, "remote_snap"), name_of(r, "my_snapshot")));
    if (outcome == "published") {
      // An answer without stats is read as a null value, so the counts print as null and no null
      // pointer is followed. `none` has to outlive the reference `st`.
      const json::value* stats = member(r, "stats");
      json::value none;
      const json::value& st = stats ? *stats : none;
      out(fmt::format("Published snapshot {} on {} (seq {}): {} files, {} bytes uploaded in {} ms.\n", name_of(r, "id"),
                      name_of(r, "head"), text_of(r, "seq"), text_of(st, "files"), text_of(st, "uploaded_bytes"),
                      text_of(r, "elapsed_ms")));
    } else if (outcome == "unchanged") {
      out(fmt::format("Nothing changed since {} (seq {}).\n", name_of(r, "head"), text_of(r, "seq")));
    } else if (outcome == "forked") {
      out(fmt::format("The head moved, so your state was published on the new head {}.\n", name_of(r, "head")));
    } else {
      // An outcome with no text of its own is shown in full, so nothing the daemon said is lost.
      print_json_pretty(r);
    }
    // Reached for each outcome but a conflict. Warnings go to standard error, apart from the
    // result.
    if (auto* w = array_of(r, "warnings"))
      for (const auto& x : *w) err(fmt::format("warning: {}\n", x.is_string() ? std::string(x.get_string()) : ""));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Restore& a) const {
    json::object body{{"ref", a.reference}, {"path", a.path}, {"replace", a.replace}};
    auto r = co_await send("POST", workspace_api_path(a.workspace, "/restore"), std::move(body), kRestore);
    if (as_json) co_return print_json_pretty(r);
    out(fmt::format("Wrote {} files ({} bytes; {} cloned, {} downloaded) to {} in {} ms.\n", text_of(r, "files"),
                    text_of(r, "bytes"), text_of(r, "cloned_files"), text_of(r, "downloaded_files"), name_of(r, "dest"),
                    text_of(r, "elapsed_ms")));
    // The line appears only if the daemon names a place where the replaced contents were put.
    if (auto* t = member(r, "trashed"); t && t->is_string())
      out(fmt::format("The previous contents are kept at {}.\n", std::string(t->get_string())));
  }

  // Given a path, the fork may also write files out, reported under restored; that is why it gets
  // the restore limit. Without one it only sets a head.
  boost::asio::awaitable<void> operator()(const j8::cli::fs::Fork& a) const {
    json::object body{{"src", a.src}, {"dst", a.dst}};
    if (a.path) body["path"] = *a.path;
    auto r = co_await send("POST", workspace_api_path(a.workspace, "/fork"), std::move(body), kRestore);
    if (as_json) co_return print_json_pretty(r);
    out(fmt::format("Head {} now points at snapshot {} (no data copied).\n", name_of(r, "head"), name_of(r, "snap")));
    if (auto* restored = member(r, "restored"); restored && restored->is_object())
      out(fmt::format("Files written to {} ({} files).\n", name_of(*restored, "dest"), text_of(*restored, "files")));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Diff& a) const {
    client::Query q{{"a", a.a}, {"b", a.b}};
    if (a.limit) q.emplace_back("limit", std::to_string(*a.limit));
    auto r = co_await get(workspace_api_path(a.workspace, "/diff"), q);
    if (as_json) print_json_pretty(r);
    else out(fs_diff_text(r));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Log& a) const {
    client::Query q{{"ref", a.reference}};
    if (a.limit) q.emplace_back("limit", std::to_string(*a.limit));
    auto r = co_await get(workspace_api_path(a.workspace, "/log"), q);
    if (as_json) print_json_pretty(r);
    else out(fs_log_text(r));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Heads& a) const {
    auto r = co_await get(workspace_api_path(a.workspace, "/heads"));
    if (as_json) print_json_pretty(r);
    else out(fs_heads_text(r));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Gc& a) const {
    json::object body;
    body["dry_run"] = a.dry_run;
    // The cast fixes the JSON number as an unsigned integer whatever type the option has. A rule
    // that was not given is sent as null.
    if (a.keep_last) body["keep_last"] = static_cast<std::uint64_t>(*a.keep_last);
    else body["keep_last"] = nullptr;
    if (a.keep_days) body["keep_days"] = *a.keep_days;
    else body["keep_days"] = nullptr;
    auto r = co_await send("POST", workspace_api_path(a.workspace, "/gc"), std::move(body), kLong);
    if (as_json) co_return print_json_pretty(r);
    out(fmt::format("{}{} unreferenced objects: {} newly quarantined, {} deleted ({} bytes), {} still in quarantine.\n",
                    a.dry_run ? "(dry run) " : "", text_of(r, "unreferenced"), text_of(r, "newly_quarantined"),
                    text_of(r, "deleted"), text_of(r, "deleted_bytes"), text_of(r, "still_quarantined")));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Verify& a) const {
    json::object body{{"deep", a.deep}};
    auto r = co_await send("POST", workspace_api_path(a.workspace, "/verify"), std::move(body), kLong);
    if (as_json) print_json_pretty(r);
    else out(fs_verify_text(r));
    // Thrown after the report is out, so the person sees the counts first. It applies to JSON
    // output too, which lets a script rely on the command failing.
    if (!flag_of(r, "ok")) throw j8::Error("the stored data does not verify");
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Sync& a) const {
    json::object body;
    // Only the exact word "on" switches sync on; any other word sends false.
    body["enabled"] = a.state == "on";
    if (a.checkout) body["checkout"] = *a.checkout;
    else body["checkout"] = nullptr;
    auto r = co_await send("PUT", workspace_api_path(a.workspace, "/sync"), std::move(body), kSync);
    if (as_json) co_return print_json_pretty(r);
    out(fmt::format("Background sync is {}.\n", a.state));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Recovery& a) const {
    err(fmt::format("The person at {} confirms with the system sign-in...\n", c.name));
    json::object body{{"reader_only", a.reader}};
    auto r = co_await send("POST", workspace_api_path(a.workspace, "/recovery"), std::move(body), kLong);
    if (a.out) {
      // The file is written before anything is printed: if that fails, the command ends without
      // having shown the secret.
      std::ofstream f(*a.out, std::ios::binary | std::ios::trunc);
      f << name_of(r, "bundle_b64", "");
      // Closed before the test, because a full disk may show only when the last buffered bytes are
      // flushed.
      f.close();
      if (!f) {
        std::error_code ec(errno, std::generic_category());
        try {
          throw j8::Error(ec.message());
        } catch (...) {
          throw_with_context(fmt::format("writing {}", *a.out));
        }
      }
      err(fmt::format("Bundle written to {}.\n", *a.out));
    }
    // Comes after the file is written, so --json and an output file work together; the JSON still
    // holds the whole answer.
    if (as_json) co_return print_json_pretty(r);
    if (!a.out) out(fmt::format("bundle: {}\n", name_of(r, "bundle_b64", "")));
    out(fmt::format("secret: {}   (shown once; keep it apart from the bundle)\n", name_of(r, "secret", "")));
    // The storage is printed as compact JSON, which suits a backend that is an object with several
    // members.
    out(fmt::format("prefix: {}   engine: {}   storage: {}\n", name_of(r, "prefix", ""), name_of(r, "engine", ""),
                    text_of(r, "backend")));
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Keys& a) const {
    std::string action = a.action;
    // The command line writes actions with dashes, the request with underscores: a-b is sent as
    // a_b.
    for (auto& ch : action)
      if (ch == '-') ch = '_';
    json::object body{{"action", action}};
    auto r = co_await send("POST", workspace_api_path(a.workspace, "/keys"), std::move(body), kLong);
    // There is no text form for this command; the answer is printed as JSON with or without the
    // flag.
    print_json_pretty(r);
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Credentials& a) const {
    auto creds = read_workspace_credentials(a.credentials_stdin);
    json::object body{{"credentials", creds}};
    // The answer is not used. Reaching the next line is the proof of success, as a failed request
    // throws.
    co_await send("PUT", workspace_api_path(a.workspace, "/backend"), std::move(body), kLong);
    out("Credentials replaced.\n");
  }

  boost::asio::awaitable<void> operator()(const j8::cli::fs::Forget& a) const {
    co_await c.del(workspace_api_path(a.workspace, ""), kLong);
    out(fmt::format("Removed {} from {}. The stored copy in the bucket is untouched.\n", a.workspace, c.name));
  }
};

}  // namespace

boost::asio::awaitable<void> fs_command(std::unique_ptr<j8::cli::FsArgs> args) {
  auto c = co_await client::DaemonClient::connect(args->device);
  Visitor v{c, args->json};
  // The awaitable returned here refers to `v` and to the subcommand inside `args`. Both sit in
  // this coroutine's frame until the co_await below has ended, so they must not be moved or reset
  // before that.
  auto run = [&](const auto& sub) { return v(sub); };
  co_await std::visit(run, args->command);
}

}  // namespace j8::commands
