/*
 * Lets the page reach a few account routes of the local daemon and joins an account by running the
 * j8 program. account_call upper-cases the method and checks method, path and body against a fixed
 * list before local_account_request looks at the port and sends. account_join checks the code and
 * the name, runs j8 with the code on its standard input and turns what it printed into one JSON
 * object. Refused requests leave as CommandError, while a malformed code or a failed run comes
 * back as an answer with ok false. No state is kept between calls.
 */
#include "app/bridge/account.hpp"

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "app/core/program.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The timeout message in account_join spells out "60 s", so the two have to change together.
constexpr auto kJoinLimit = 60s;
constexpr std::string_view kNoJ8 =
    "the j8 command line tool is not bundled with this build and is not installed on this machine.";

// Being noreturn, it lets check_account_route use a pointer right after the null test that calls
// it.
[[noreturn]] void bad(std::string message) { throw CommandError("bad_request", std::move(message)); }

// Plain ASCII ranges keep the result independent of the C locale, and bytes of multi-byte
// characters answer false.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The request the allow-list lets through, or the refusal.
void check_account_route(const std::string& m, std::string_view path, const std::optional<json::value>& body) {
  // Tested first, so a query on an otherwise allowed path gets this message and the comparisons
  // below see a bare path.
  if (path.find('?') != std::string_view::npos) bad("this route takes no query");
  if (m == "GET") {
    if (path == "/v1/account/status" || path == "/v1/account/pending" || path == "/v1/account/devices") {
      // An explicit JSON null is a body too, because the optional then holds a value.
      if (body) bad("this route takes no body");
      return;
    }
  } else if (m == "POST" && path == "/v1/account/invite") {
    // Null for a missing body as well as for one that is not an object.
    const json::object* o = body ? body->if_object() : nullptr;
    if (!o) bad("the invite takes a name");
    // Refuses unknown members, so the daemon receives no field that was not checked here.
    for (const auto& member : *o)
      if (member.key() != "name") bad("unknown field");
    // The name may be left out: an empty object is a valid invite.
    if (const json::value* name = o->if_contains("name"))
      if (!name->is_string() || !valid_computer_name(name->get_string())) bad("that is not a computer name");
    return;
  } else if (m == "POST" && path.size() >= 20 && path.starts_with("/v1/account/pending/")) {
    // 20 is the length of "/v1/account/pending/". From "/v1/account/pending/ab12/deny" this leaves
    // "ab12/deny", which splits into the id "ab12" and the action "deny".
    std::string_view rest = path.substr(20);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) bad("bad path");
    std::string_view id = rest.substr(0, slash);
    if (id.empty() || id.size() > 64 || has_bad_id_char(id)) bad("bad computer id");
    // Holds everything after the first slash, so "deny/x" matches neither action and ends as a bad
    // path.
    std::string_view action = rest.substr(slash + 1);
    if (action == "deny") {
      if (body) bad("this route takes no body");
      return;
    }
    if (action == "approve") {
      const json::object* o = body ? body->if_object() : nullptr;
      if (!o) bad("approving needs the 4-character check");
      // With exactly one member, a different key makes if_contains return null, which
      // valid_check_code answers with false.
      if (o->size() == 1 && valid_check_code(o->if_contains("confirm"))) return;
      bad("approving needs only the 4-character check");
    }
    bad("bad path");
  }
  // Reached by other methods and by GET or POST paths that no branch above took.
  throw CommandError("forbidden", fmt::format("J8 Remote does not call {} {} on this computer", m, path));
}

// Picks the last non-blank line of stderr, then of stdout, then a fixed sentence, so the page gets
// a reason even from a silent program.
std::string last_words(std::string_view out, std::string_view err) {
  auto last_line = [](std::string_view text) -> std::optional<std::string> {
    std::optional<std::string> last;
    std::size_t pos = 0;
    // The "<=" also visits the piece after a final newline; it is blank and leaves the earlier
    // line in place.
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!text::trim_white_space(line).empty()) last = std::string(line);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    return last;
  };
  std::string line = last_line(err).value_or(last_line(out).value_or("j8 stopped without saying why"));
  // A view into line, which has to stay alive until the copy at the end. "Error: Error: no route"
  // becomes "no route".
  std::string_view s = text::trim_white_space(line);
  while (s.starts_with("Error:")) s = text::trim_white_space(s.substr(6));
  s = text::trim_white_space(s);
  return std::string(text::first_chars(s, 400));
}

// The six keys are present in every answer, with null for what is unknown. When ok is false,
// parsed values are dropped even if o holds some.
json::value join_outcome(bool ok, const JoinOutput& o, std::optional<std::string> error,
                         std::optional<std::string> message) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); };
  return json::object{{"ok", ok},
                      {"check", ok ? opt(o.check) : json::value(nullptr)},
                      {"fingerprint", ok ? opt(o.fingerprint) : json::value(nullptr)},
                      {"name", ok ? opt(o.name) : json::value(nullptr)},
                      {"error", opt(error)},
                      {"message", opt(message)}};
}

}  // namespace

bool valid_computer_name(std::string_view name) {
  if (text::trim_white_space(name).empty()) return false;
  if (text::count_chars(name) > 64) return false;
  // The loop has no step of its own: decode_utf8_at moves i past each character. Testing decoded
  // characters catches the controls 0x80 to 0x9F, which take two bytes in UTF-8.
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = text::decode_utf8_at(name, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// Accepts a null pointer and answers false, so the result of if_contains can be passed in
// directly.
bool valid_check_code(const json::value* code) {
  if (!code || !code->is_string()) return false;
  std::string_view s = code->get_string();
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!alnum(c)) return false;
  return true;
}

// 21 is the 5-byte prefix plus at least 16 bytes. Line breaks are refused, so the code stays one
// line on the child's standard input.
bool valid_join_code(std::string_view code) {
  if (code.size() < 21 || code.size() > 2048 || !code.starts_with("j8j3.")) return false;
  for (char c : code.substr(5))
    if (!alnum(c) && c != '-' && c != '=' && c != '_') return false;
  return true;
}

asio::awaitable<JsonAnswer> local_account_request(std::string method, std::string path,
                                                  std::chrono::milliseconds limit, std::optional<json::value> body) {
  // Path check, port probe and request run in this order; an exception from either of the first
  // two ends the call before anything is sent.
  validate_daemon_path(path);
  auto probing = probe_daemon_port(kDaemonPort);
  co_await std::move(probing);
  auto asking = local_json_request(std::move(method), local_base_url(kDaemonPort) + path, limit, std::move(body));
  co_return co_await std::move(asking);
}

asio::awaitable<json::value> account_call(std::string method, std::string path, std::optional<json::value> body) {
  std::string m = method;
  // The list compares upper-case names, so "post" has to become "POST" first.
  for (char& c : m) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  check_account_route(m, path, body);
  // After the check m is either GET or POST, so the 15 s limit is the one for GET.
  auto limit = m == "POST" ? std::chrono::milliseconds(180s) : std::chrono::milliseconds(15s);
  auto asking = local_account_request(m, path, limit, std::move(body));
  JsonAnswer a = co_await std::move(asking);
  // The daemon's status is passed on as data; an error status is not turned into an exception
  // here.
  co_return json::object{{"status", a.status}, {"json", std::move(a.json)}};
}

asio::awaitable<json::value> account_join(std::string code, std::optional<std::string> name) {
  std::string c(text::trim_white_space(code));
  // A malformed code is answered as an outcome the page can show, whereas a bad name below throws.
  if (!valid_join_code(c))
    co_return join_outcome(false, {}, "bad_code",
                           "That is not a home-network join code. It starts with j8j3. and comes from Add computer "
                           "on your Mac.");
  if (name && !valid_computer_name(*name)) bad("that is not a computer name");
  auto program = j8_program();
  if (!program) throw CommandError("not_found", std::string(kNoJ8));
  // The code is left out of the arguments, which other processes can often read, and goes through
  // standard input instead.
  std::vector<std::string> argv{program->string(), "account", "join", "--code-stdin"};
  if (name && !text::trim_white_space(*name).empty()) {
    argv.push_back("--name");
    argv.emplace_back(text::trim_white_space(*name));
  }
  process::CaptureOptions o;
  o.env_changes["J8_JOIN_CODE"] = std::nullopt;
  o.stdin_data = c + "\n";
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kJoinLimit);
  process::CaptureResult r;
  try {
    auto running = process::async_run_capture(argv, o);
    r = co_await std::move(running);
  } catch (const CommandError&) {
    // Caught ahead of the general handler so that a CommandError keeps its own code instead of
    // becoming "spawn".
    throw;
  } catch (const std::exception& e) {
    throw CommandError("spawn", e.what());
  }
  if (r.timed_out)
    throw CommandError("timeout",
                       "joining did not finish in 60 s. Make sure this computer is on the same network as your Mac.");
  // Child output can be any bytes, while the answer is JSON and needs valid UTF-8.
  std::string out = text::to_valid_utf8(r.out);
  std::string err = text::to_valid_utf8(r.err);
  JoinOutput parsed = parse_join_output(out);
  // A successful exit is not enough: without a usable check code the run is reported as failed,
  // with the program's last words.
  if (r.status.success() && parsed.check) co_return join_outcome(true, parsed, std::nullopt, std::nullopt);
  co_return join_outcome(false, {}, "failed", last_words(out, err));
}

}  // namespace j8::app::bridge
