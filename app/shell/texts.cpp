#include "app/shell/texts.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/core/command.hpp"

namespace j8::app::shell {

namespace json = boost::json;

namespace {

// Decodes one UTF-8 sequence at s[i]; a broken byte counts as one
// character of its own.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return len;
}

bool is_control(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool safe_token(std::string_view s) {
  if (s.empty() || s.size() > 120) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool join_code_ok(std::string_view code) {
  std::size_t most = 0;
  if (code.substr(0, 5) == "j8j2.") most = 400;
  else if (code.substr(0, 5) == "j8j3.") most = 500;
  else return false;
  std::string_view body = code.substr(5);
  if (body.empty() || body.size() > most) return false;
  for (char c : body) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TrayTexts tray_texts(std::uint32_t online, std::uint32_t total, std::uint32_t approvals,
                     const std::optional<std::string>& streaming) {
  TrayTexts t;
  if (streaming) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < streaming->size() && kept < 120;) {
      char32_t cp = 0;
      std::size_t len = utf8_length(*streaming, i, cp);
      if (!is_control(cp)) {
        t.streaming.append(*streaming, i, len);
        ++kept;
      }
      i += len;
    }
  } else {
    t.streaming = "No one is streaming this computer";
  }
  t.stop_enabled = streaming.has_value();
  t.computers = std::to_string(online) + " of " + std::to_string(total) + (total == 1 ? " computer" : " computers") +
                " online";
  if (approvals == 0) {
    t.approvals = "No requests waiting";
  } else {
    t.approvals = std::to_string(approvals) + (approvals == 1 ? " request" : " requests") + " waiting for you";
  }
  t.approvals_enabled = approvals != 0;
  t.tooltip = "J8 Remote \u00b7 " + std::to_string(online) + " online";
  if (approvals != 0) t.tooltip += " \u00b7 " + std::to_string(approvals) + " waiting";
  if (streaming) t.tooltip += " \u00b7 being streamed";
  return t;
}

std::optional<std::string> add_computer_line(std::string_view os, const std::optional<std::string>& join_code,
                                             std::string_view pins, std::string_view base) {
  if (join_code && !join_code_ok(*join_code)) throw CommandError("bad_request", "that is not a join code");
  std::string_view platform;
  if (os == "windows") platform = "win32";
  else if (os == "linux") platform = "linux";
  else return std::nullopt;
  json::value doc;
  try {
    doc = json::parse(pins);
  } catch (const std::exception& e) {
    throw CommandError("pins", e.what());
  }
  const json::object* root = doc.if_object();
  const json::value* version = root ? root->if_contains("version") : nullptr;
  if (version == nullptr || !version->is_string() || !safe_token(version->as_string()))
    throw CommandError("pins", "no version");
  const json::value* assets = root->if_contains("assets");
  if (assets == nullptr || !assets->is_array()) return std::nullopt;
  for (const json::value& entry : assets->as_array()) {
    const json::object* e = entry.if_object();
    if (e == nullptr) continue;
    const json::value* kind = e->if_contains("kind");
    const json::value* eos = e->if_contains("os");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "installer") continue;
    if (eos == nullptr || !eos->is_string() || eos->as_string() != platform) continue;
    const json::value* file = e->if_contains("file");
    if (file == nullptr || !file->is_string() || !safe_token(file->as_string()))
      throw CommandError("pins", "bad file name");
    const json::value* sha = e->if_contains("sha256");
    bool sha_ok = sha != nullptr && sha->is_string() && sha->as_string().size() == 64;
    if (sha_ok) {
      for (char c : sha->as_string()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) sha_ok = false;
      }
    }
    if (!sha_ok) throw CommandError("pins", "bad sha256");
    std::string url = std::string(base) + "/v" + std::string(version->as_string()) + "/" +
                      std::string(file->as_string());
    std::string digest(sha->as_string());
    std::string line;
    if (platform == "win32") {
      line = "$f=New-TemporaryFile; iwr -UseBasicParsing " + url + " -OutFile $f; if((Get-FileHash $f).Hash -ne '" +
             digest + "'){throw 'J8 script did not match'};";
      if (join_code) line += " $env:J8_JOIN_CODE='" + *join_code + "';";
      line += " try{iex (gc $f -Raw)}finally{";
      line += join_code ? "Remove-Item Env:J8_JOIN_CODE,$f -ea 0" : "Remove-Item $f -ea 0";
      line += "}";
    } else {
      line = "t=$(mktemp -d) && { curl -fsSLo \"$t/j8i.sh\" " + url + " && (cd \"$t\" && echo '" + digest +
             "  j8i.sh' | if command -v sha256sum >/dev/null; then sha256sum -c -; else shasum -a 256 -c -; fi "
             ">/dev/null) && ";
      if (join_code) line += "J8_JOIN_CODE='" + *join_code + "' ";
      line += "sh \"$t/j8i.sh\"; s=$?; rm -rf \"$t\"; (exit $s); }";
    }
    return line;
  }
  return std::nullopt;
}

std::optional<std::string> parse_cli_version(std::string_view text) {
  text = trim(text);
  std::size_t start = text.size();
  while (start > 0 && !is_space(text[start - 1])) --start;
  std::string_view word = text.substr(start);
  if (word.empty() || word.size() > 40 || !(word[0] >= '0' && word[0] <= '9')) return std::nullopt;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return std::nullopt;
  }
  return std::string(word);
}

std::string summary_line(std::string_view text) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) {
      std::string out;
      std::size_t count = 0;
      for (std::size_t i = 0; i < line.size() && count < 300; ++count) {
        char32_t cp = 0;
        std::size_t len = utf8_length(line, i, cp);
        out.append(line, i, len);
        i += len;
      }
      return out;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "it failed";
}

// A release of this app's own line: the installer scripts' digests are
// filled in by the release build.
std::string_view release_pins() {
  return R"({"version":"0.1.0","assets":[)"
         R"({"file":"j8-install.ps1","sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":0,"os":"win32","arch":"x64","kind":"installer"},)"
         R"({"file":"j8-install.sh","sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":0,"os":"linux","arch":"x64","kind":"installer"}]})";
}

std::string_view download_base() { return "https://dl.j8.app"; }

}  // namespace j8::app::shell
