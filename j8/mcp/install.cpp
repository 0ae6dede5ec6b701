// `j8 mcp` entry and `j8 mcp install-claude`, which registers this program
// with Claude Code by running its own `claude mcp add`.
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "base/text/quote.hpp"
#include "j8/mcp/server.hpp"

namespace j8::mcp {

namespace {

// True when w can stand in a shell line without quotes. The empty word is refused because,
// unquoted, it would vanish from the line.
bool plain_word(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_./:=@+,").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

boost::asio::awaitable<void> install_claude(const cli::InstallArgs& args) {
  std::filesystem::path program;
  if (args.j8_path) {
    program = *args.j8_path;
  } else {
    std::error_code ec;
    // On Linux this link names the running binary, so without --j8-path the program registers
    // itself.
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw j8::Error(ec.message());
  }
  // A relative path would depend on the directory the server is later started from.
  if (!program.is_absolute())
    throw j8::Error(fmt::format("{} is not an absolute path; give the full path of j8 with --j8-path", program.string()));
  // `--` ends the options of `claude mcp add`; the program and "mcp" after it are the command
  // being registered.
  std::vector<std::string> words{"claude", "mcp", "add", "--scope", args.scope, args.name, "--", program.string(), "mcp"};
  std::string line = shell_display(words);
  if (args.dry_run) {
    print(line + "\n(dry run: nothing was changed. Run the line above, or `j8 mcp install-claude` without --dry-run, to "
                 "register J8 with Claude Code.)\n");
    co_return;
  }
  print("Registering J8 with Claude Code: " + line + "\n");
  process::SpawnOptions o;
  o.argv = words;
  // The child keeps this terminal's input and process group, so it can ask questions and Ctrl-C
  // reaches it too.
  o.in = process::Stdio::Inherit;
  o.own_process_group = false;
  std::optional<process::Child> child;
  try {
    child.emplace(process::spawn(o));
  } catch (const process::SpawnError& e) {
    // ENOENT gets its own text, with the full line to run by hand, since the remedy differs from
    // other spawn failures.
    if (e.error() == ENOENT)
      throw j8::Error("the `claude` command was not found on PATH. Install Claude Code, or run this yourself:\n" + line);
    throw j8::Error(fmt::format("could not run `claude`: {}", e.what()));
  }
  process::ExitStatus status = co_await child->async_wait();
  if (!status.success()) {
    // Without an exit code, describe() words how the child ended.
    std::string how = status.code ? fmt::format("exit code: {}", *status.code) : status.describe();
    throw j8::Error(fmt::format("`claude mcp add` failed ({}). If a server named {} is already registered, run `claude "
                                "mcp remove {} --scope {}` first.",
                                how, text::debug_quoted(args.name), args.name, args.scope));
  }
  print("Done. Restart Claude Code (or run /mcp) and the J8 tools (devices, run, transfer, ...) are available.\n");
}

}  // namespace

// Joins the words for reading and pasting only; the child gets them as argv, with no shell
// between. Example: {"a", "b c"} gives a 'b c'.
std::string shell_display(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    if (plain_word(w)) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      // No escape exists inside single quotes, so the quote is closed, escaped and reopened: it's
      // becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

// Without a subcommand this serves MCP on stdio until the server ends.
boost::asio::awaitable<void> mcp_command(cli::McpArgs args) {
  if (args.command) {
    co_await install_claude(std::get<cli::mcp::InstallClaude>(*args.command));
    co_return;
  }
  co_await run_mcp_server();
}

}  // namespace j8::mcp
