// Secrets and one-time codes for the account commands. They never come from
// arguments: from an environment variable, from standard input when the
// command has its --...-stdin switch, or typed at a terminal. No reader
// logs, stores or echoes what it read, and no failure text quotes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace j8::commands {

// The owner bootstrap secret from $J8_OWNER_BOOTSTRAP (`env`) or one line of
// standard input.
std::string read_owner_bootstrap(const std::optional<std::string>& env, bool from_stdin);
// The join code from $J8_JOIN_CODE (`env`) or one line of standard input.
std::string read_join_code(const std::optional<std::string>& env, bool from_stdin);
// The six digits of an e-mail code from one line of `fd`: bare, with blanks
// or hyphens, or a JSON object with a `code` member.
std::string read_code_from_stdin(int fd = 0);
// The same from a line already read.
std::string email_code_from_line(std::string_view line);
// Asks for the e-mail code at a terminal (not with --json), then reads it.
std::string ask_email_code(bool stdin_is_terminal, bool json);

// The first line of `fd`, at most `limit` bytes, without its line feed (and a
// carriage return before it); nothing when the input ended at once.
std::optional<std::string> read_first_line(int fd, std::size_t limit);
// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace j8::commands
