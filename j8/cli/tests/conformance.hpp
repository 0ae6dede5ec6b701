// Helpers for tables of command lines: argv -> parsed record, or argv ->
// printed text, stream and exit status. Add rows anywhere with
//   expect_parse({"j8", "devices", "--json"}, [](const CliCommand::Devices& d) { EXPECT_TRUE(d.json); });
//   expect_output({"j8", "daemon", "--version"}, Out::Stderr, 2, "unexpected argument '--version'");
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "j8/cli/cli.hpp"

namespace j8::cli::testing {

using Out = CliOutput::Stream;

inline std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

inline ParseOutcome run(const std::vector<std::string>& argv) { return parse_cli(argv); }

// Parses argv and hands the record of variant T to check.
template <class T>
void expect_parse(std::vector<std::string> argv, std::function<void(const T&)> check) {
  SCOPED_TRACE(joined(argv));
  ParseOutcome r = run(argv);
  if (auto* out = std::get_if<CliOutput>(&r)) {
    ADD_FAILURE() << "expected a parsed command, got exit " << out->exit_code << ":\n" << out->text;
    return;
  }
  const auto& cmd = std::get<Cli>(r).command.value;
  const T* rec = std::get_if<T>(&cmd);
  if (rec == nullptr) {
    ADD_FAILURE() << "parsed into command #" << cmd.index();
    return;
  }
  check(*rec);
}

// Expects the parse to stop with `code` on `stream`, the text containing
// every one of `fragments`.
inline void expect_output(std::vector<std::string> argv, Out stream, int code,
                          std::initializer_list<std::string> fragments = {}) {
  SCOPED_TRACE(joined(argv));
  ParseOutcome r = run(argv);
  const auto* out = std::get_if<CliOutput>(&r);
  if (out == nullptr) {
    ADD_FAILURE() << "expected output, got a parsed command";
    return;
  }
  EXPECT_EQ(out->stream, stream) << out->text;
  EXPECT_EQ(out->exit_code, code) << out->text;
  for (const auto& f : fragments) EXPECT_NE(out->text.find(f), std::string::npos) << "missing: " << f << "\nin:\n" << out->text;
}

// A usage error: stderr, exit 2.
inline void expect_error(std::vector<std::string> argv, std::initializer_list<std::string> fragments = {}) {
  expect_output(std::move(argv), Out::Stderr, 2, fragments);
}

}  // namespace j8::cli::testing
