#include "j8/commands/account_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include <boost/json.hpp>

#include "base/error/error.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::commands {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

void write_err(std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> read_first_line(int fd, std::size_t limit) {
  std::string line;
  bool any = false;
  char c;
  while (line.size() < limit) {
    auto n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw j8::Error(std::string("reading standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!valid_utf8(line)) throw j8::Error("stream did not contain valid UTF-8");
  return line;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string read_owner_bootstrap(const std::optional<std::string>& env, bool from_stdin) {
  std::string value = from_stdin ? read_first_line(0, 1024).value_or("") : env.value_or("");
  value = trimmed(value);
  if (value.empty()) {
    throw j8::Error(
        "no owner bootstrap secret: set J8_OWNER_BOOTSTRAP, or use --bootstrap-stdin and type it. It is never "
        "accepted as an argument");
  }
  return value;
}

std::string read_join_code(const std::optional<std::string>& env, bool from_stdin) {
  std::string value;
  if (from_stdin) {
    if (::isatty(0)) write_err("Paste the join code and press Enter:\n");
    value = read_first_line(0, 2048).value_or("");
  } else {
    value = env.value_or("");
  }
  value = trimmed(value);
  if (value.empty()) {
    throw j8::Error(
        "no join code: set J8_JOIN_CODE to the code from \"Add computer\" (or use --code-stdin). It is never "
        "accepted as an argument");
  }
  return value;
}

std::string read_code_from_stdin(int fd) {
  auto line = read_first_line(fd, 256);
  if (!line) throw j8::Error("no code was provided on stdin");
  return email_code_from_line(*line);
}

std::string email_code_from_line(std::string_view line) {
  std::string text = trimmed(line);
  if (!text.empty() && text.front() == '{') {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    const auto* o = ec ? nullptr : v.if_object();
    const auto* code = o ? o->if_contains("code") : nullptr;
    text = code && code->is_string() ? std::string(code->get_string()) : std::string();
  }
  std::string digits;
  std::size_t i = 0;
  while (i < text.size()) {
    // Drop Unicode white space and "-"; keep every other character whole.
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    std::string_view ch(text.data() + i, std::min(n, text.size() - i));
    if (!(ch == "-" || text::trim_white_space(ch).empty())) digits += ch;
    i += n;
  }
  bool ok = digits.size() == 6;
  for (char d : digits) ok = ok && d >= '0' && d <= '9';
  if (!ok) throw j8::Error("the code is 6 digits");
  return digits;
}

std::string ask_email_code(bool stdin_is_terminal, bool json) {
  if (stdin_is_terminal && !json) write_err("Code from the email: ");
  return read_code_from_stdin(0);
}

}  // namespace j8::commands
