// Rows of the group conformance tables: a command line and the record it must
// become, or a command line and the text it must print.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "j8/cli/cli.hpp"
#include "j8/cli/tests/conformance.hpp"

namespace j8::cli::groups_test {

using Want = std::function<bool(const CliCommand::Variant&)>;

// The command's record equals `want` (records of accounts and fs sit behind a
// pointer; those of service and release inside the tree's own wrapper).
template <class T>
Want is(T want) {
  return [want](const CliCommand::Variant& v) {
    if constexpr (std::is_same_v<T, AccountsArgs> || std::is_same_v<T, FsArgs>) {
      const auto* p = std::get_if<std::unique_ptr<T>>(&v);
      return p != nullptr && *p != nullptr && **p == want;
    } else if constexpr (std::is_same_v<T, ServiceCommand>) {
      const auto* p = std::get_if<CliCommand::Service>(&v);
      return p != nullptr && p->command == want;
    } else if constexpr (std::is_same_v<T, ReleaseCommand>) {
      const auto* p = std::get_if<CliCommand::Release>(&v);
      return p != nullptr && p->command == want;
    } else {
      const auto* p = std::get_if<T>(&v);
      return p != nullptr && *p == want;
    }
  };
}

struct ParseRow {
  std::vector<std::string> argv;  // without the program name
  Want want;
};

// A refused command line: stderr, exit 2, the text holding every fragment.
struct RefusedRow {
  std::vector<std::string> argv;
  std::vector<std::string> fragments;
};

// Help or another printed stop: stream, exit status, fragments that must be
// in the text and fragments that must not.
struct PrintRow {
  std::vector<std::string> argv;
  CliOutput::Stream stream;
  int exit_code;
  std::vector<std::string> present;
  std::vector<std::string> absent = {};
};

inline std::vector<std::string> with_program(const std::vector<std::string>& argv) {
  std::vector<std::string> out{"j8"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

inline void check_rows(const std::vector<ParseRow>& rows) {
  for (const auto& row : rows) {
    auto argv = with_program(row.argv);
    SCOPED_TRACE(testing::joined(argv));
    ParseOutcome r = parse_cli(argv);
    if (const auto* out = std::get_if<CliOutput>(&r)) {
      ADD_FAILURE() << "expected a record, got exit " << out->exit_code << ":\n" << out->text;
      continue;
    }
    EXPECT_TRUE(row.want(std::get<Cli>(r).command.value)) << "the record differs";
  }
}

inline void check_rows(const std::vector<RefusedRow>& rows) {
  for (const auto& row : rows) {
    auto argv = with_program(row.argv);
    SCOPED_TRACE(testing::joined(argv));
    ParseOutcome r = parse_cli(argv);
    const auto* out = std::get_if<CliOutput>(&r);
    if (out == nullptr) {
      ADD_FAILURE() << "expected a refusal, got a record";
      continue;
    }
    EXPECT_EQ(out->stream, CliOutput::Stream::Stderr);
    EXPECT_EQ(out->exit_code, 2);
    for (const auto& f : row.fragments)
      EXPECT_NE(out->text.find(f), std::string::npos) << "missing: " << f << "\nin:\n" << out->text;
  }
}

inline void check_rows(const std::vector<PrintRow>& rows) {
  for (const auto& row : rows) {
    auto argv = with_program(row.argv);
    SCOPED_TRACE(testing::joined(argv));
    ParseOutcome r = parse_cli(argv);
    const auto* out = std::get_if<CliOutput>(&r);
    if (out == nullptr) {
      ADD_FAILURE() << "expected printed text, got a record";
      continue;
    }
    EXPECT_EQ(out->stream, row.stream);
    EXPECT_EQ(out->exit_code, row.exit_code);
    for (const auto& f : row.present)
      EXPECT_NE(out->text.find(f), std::string::npos) << "missing: " << f << "\nin:\n" << out->text;
    for (const auto& f : row.absent)
      EXPECT_EQ(out->text.find(f), std::string::npos) << "unexpected: " << f << "\nin:\n" << out->text;
  }
}

}  // namespace j8::cli::groups_test
