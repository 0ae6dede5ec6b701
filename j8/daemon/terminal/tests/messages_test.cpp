// The terminal's control messages as a client writes them, and the exit
// message the daemon ends with.
#include "j8/daemon/terminal/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using j8::daemon::terminal::exit_message;
using j8::daemon::terminal::parse_resize;

TEST(ParseResize, ReadsOnlyAWholeResize) {
  using Pair = std::pair<std::uint16_t, std::uint16_t>;
  struct Case {
    std::string text;
    std::optional<Pair> want;
  };
  const Case cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", Pair{120, 40}},
      {R"(["resize",120,40])", Pair{120, 40}},
      {R"(  {"rows":40,"cols":120,"type":"resize"}  )", Pair{120, 40}},
      {R"({"type":"resize","cols":0,"rows":9999})", Pair{1, 500}},
      {R"({"type":"resize","cols":65535,"rows":500})", Pair{500, 500}},
      {R"({"type":"resize","cols":120,"rows":40,"x":1})", Pair{120, 40}},
      {R"({"type":"resize","cols":70000,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":-1,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":1.5,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":120})", std::nullopt},
      {R"({"type":"resize","cols":120,"rows":null})", std::nullopt},
      {R"({"type":"Resize","cols":120,"rows":40})", std::nullopt},
      {R"({"cols":120,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":120,"rows":40,"cols":1})", std::nullopt},
      {R"({"type":"resize","cols":120,"rows":40} x)", std::nullopt},
      {R"(["resize",120])", std::nullopt},
      {R"(["resize",120,40,1])", std::nullopt},
      {R"({"type":5,"cols":120,"rows":40})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resize(c.text), c.want) << c.text;
}

TEST(ExitMessage, CarriesTheReasonOnlyWhenGiven) {
  EXPECT_EQ(exit_message(0, std::nullopt), R"({"type":"exit","code":0})");
  EXPECT_EQ(exit_message(137, std::nullopt), R"({"type":"exit","code":137})");
  EXPECT_EQ(exit_message(1, "idle timeout"), R"({"type":"exit","code":1,"reason":"idle timeout"})");
}

}  // namespace
