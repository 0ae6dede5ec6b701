/*
 * Checks the small routines behind an agent chat with fixed inputs and exact results, without
 * starting an agent. They cover titles and change previews, the rules for plain writes, grants,
 * the decoding of JSON-RPC lines and the classing of modes. Most are plain functions of their
 * arguments. GrantBook and LineSplitter keep state between calls, so the order of the calls in
 * their tests matters.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "j8-acp/acp/translate.hpp"
#include "j8-acp/client/acp_driver.hpp"
#include "j8-acp/fsrules/fs_rules.hpp"
#include "j8-acp/model/helpers.hpp"
#include "j8-acp/rpc/json_rpc.hpp"

namespace j8::acp {
namespace {

TEST(ModelHelpers, Titles) {
  EXPECT_EQ(title_from_prompt_line("  fix the build \t"), "fix the build");
  // The ellipsis comes on top of the 60 characters and is not counted among them.
  EXPECT_EQ(title_from_prompt_line(std::string(70, 'x')), std::string(60, 'x') + "…");
  // The last blank of the first 60 characters at byte 40 ends the title.
  std::string line = std::string(40, 'a') + " " + std::string(30, 'b');
  EXPECT_EQ(title_from_prompt_line(line), std::string(40, 'a') + "…");
  // A blank at byte 30 or before is ignored.
  line = std::string(30, 'a') + " " + std::string(40, 'b');
  EXPECT_EQ(title_from_prompt_line(line), line.substr(0, 60) + "…");
  // Characters count once toward the 60.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "é";
  // "é" takes two bytes in UTF-8, so 60 characters are 120 bytes. A cut by bytes would stop after
  // 30 of them.
  EXPECT_EQ(title_from_prompt_line(wide), wide.substr(0, 120) + "…");
}

TEST(ModelHelpers, BypassWords) {
  // U+212A is the Kelvin sign, whose lower case is a plain k. Folding ASCII letters alone would
  // miss the word.
  for (const char* v : {"bypassPermissions", "YOLO", "danger-full-access", "dontAsk", "s\u212Aip-permission"}) {
    EXPECT_TRUE(is_bypass_mode(v)) << v;
  }
  // "Don't ask" has an apostrophe and a blank, so it does not match the way "dontAsk" does.
  for (const char* v : {"default", "plan", "acceptEdits", "Don't ask", "ask"}) EXPECT_FALSE(is_bypass_mode(v)) << v;
}

TEST(ModelHelpers, ChangePreview) {
  using records::ToolContent;
  namespace c = records::content;
  std::vector<ToolContent> diff{{c::Diff{"src/a.txt", "x", "y"}}};
  EXPECT_EQ(render_change_preview(std::nullopt, diff), "src/a.txt\n--- before\nx\n+++ after\ny");
  std::vector<ToolContent> texts{{c::Text{"one"}}, {c::Text{"two"}}};
  // A given detail wins over the content, and without one the first text is used alone.
  EXPECT_EQ(render_change_preview("detail", texts), "detail");
  EXPECT_EQ(render_change_preview(std::nullopt, texts), "one");
  // Without an old text the "before" part is left out, and the text after the diff is not shown.
  std::vector<ToolContent> new_file{{c::Diff{"n", std::nullopt, "z"}}, {c::Text{"late"}}};
  EXPECT_EQ(render_change_preview(std::nullopt, new_file), "n\n+++ after\nz");
  EXPECT_EQ(render_change_preview(std::nullopt, std::nullopt), std::nullopt);
  std::vector<ToolContent> big{{c::Diff{"a", std::string(3000, 'o'), std::string(3000, 'n')}},
                               {c::Diff{"b", std::string(3000, 'o'), std::string(3000, 'n')}}};
  auto long_preview = render_change_preview(std::nullopt, big);
  // The two diffs hold over 12,000 bytes. Searching from 7600 also proves that the preview was not
  // cut much too early.
  EXPECT_NE(long_preview->find("more bytes not shown]", 7600), std::string::npos);
  EXPECT_EQ(json::write_compact(boost::json::value(permission_answer_selected("allow"))),
            R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
  EXPECT_EQ(random_hex_id(0), "");
  // The argument counts bytes, and each byte gives two hex digits, so 5 becomes 10.
  EXPECT_EQ(random_hex_id(5).size(), 10u);
}

TEST(WorkspaceRules, PlainWrites) {
  // Components are compared whole and without regard to case, so ".github-old" is no match. A path
  // shorter than the run cannot match either.
  EXPECT_TRUE(has_component_run({".GitHub", "Workflows", "ci.yml"}, {".github", "workflows"}));
  EXPECT_FALSE(has_component_run({".github-old", "workflows"}, {".github", "workflows"}));
  EXPECT_FALSE(has_component_run({".github"}, {".github", "workflows"}));
  // The last entry shows that a match may begin below the root, here under "sub".
  for (auto parts : std::vector<std::vector<std::string>>{
           {".github", "workflows", "ci.yml"}, {".envrc"}, {".husky", "pre-commit"}, {".claude", "settings.json"},
           {".mcp.json"}, {".git", "hooks", "pre-commit"}, {"sub", ".vscode", "tasks.json"}}) {
    EXPECT_FALSE(is_plain_write_components(parts)) << parts.back();
  }
  EXPECT_TRUE(is_plain_write_components({"src", "main.cpp"}));
  // Lines count from 1, so start 3 with a limit of 2 gives "c" and "d". A start of 0 reads from
  // the top, and one past the end gives an empty text.
  EXPECT_EQ(select_lines("a\nb\nc\nd\n", 3, 2), "c\nd\n");
  EXPECT_EQ(select_lines("a\nb\n", 0, std::nullopt), "a\nb\n");
  EXPECT_EQ(select_lines("a\nb\n", std::nullopt, 0), "");
  EXPECT_EQ(select_lines("a\nb\n", 9, 1), "");
}

TEST(Grants, TicketsAreSingleUseBoundAndExpire) {
  GrantBook g;
  auto t0 = GrantBook::Clock::now();
  g.add_ticket("edit", "/w/a.txt", t0);
  // A failed attempt does not use up the ticket, so the matching one two lines on still succeeds.
  // After that the ticket is gone.
  EXPECT_FALSE(g.take_ticket("edit", "/w/b.txt", t0));
  EXPECT_FALSE(g.take_ticket("execute", "/w/a.txt", t0));
  EXPECT_TRUE(g.take_ticket("edit", "/w/a.txt", t0));
  EXPECT_FALSE(g.take_ticket("edit", "/w/a.txt", t0));
  g.add_ticket("execute", "ls", t0);
  // A ticket is already expired when its age equals kGrantLifetime exactly.
  EXPECT_FALSE(g.take_ticket("execute", "ls", t0 + kGrantLifetime));
  g.remember("execute", "git status");
  EXPECT_TRUE(g.remembered("execute", "git status"));
  // Remembered grants match the whole text and the kind, so a shared first word such as "git" is
  // not enough.
  EXPECT_FALSE(g.remembered("execute", "git push"));
  EXPECT_FALSE(g.remembered("edit", "git status"));
}

TEST(RpcLines, Decoding) {
  auto a = decode_rpc_line(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"{\"error\":{\"message\":\"inner\"}}"}})");
  ASSERT_TRUE(a);
  auto& ans = std::get<RpcAnswer>(*a);
  EXPECT_EQ(ans.id, 4u);
  EXPECT_EQ(std::get<RpcError>(ans.outcome).message, "inner");
  EXPECT_EQ(std::get<RpcError>(ans.outcome).code, -32000);
  auto n = decode_rpc_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"x":1}})");
  ASSERT_TRUE(n);
  // A call without an id is a notification and expects no answer.
  EXPECT_FALSE(std::get<RpcCall>(*n).id);
  auto r = decode_rpc_line(R"({"id":"abc","method":"fs/read_text_file"})");
  EXPECT_TRUE(std::get<RpcCall>(*r).id);
  // An answer needs a non-negative integer id, though a call may carry a string as its id, like
  // "abc" above.
  for (const char* bad : {"", "[1]", "nope", R"({"id":-1,"result":1})", R"({"id":"s","result":1})", R"({"method":3})"}) {
    EXPECT_FALSE(decode_rpc_line(bad)) << bad;
  }
  EXPECT_EQ(rpc_error_text(boost::json::parse(R"({"code":1})")), "error");

  std::vector<std::string> lines;
  // With a limit of 8, the line of ten digits is dropped and the one after it still arrives. "cd"
  // is joined across two feeds, the carriage return goes, and the invalid byte becomes U+FFFD.
  LineSplitter split(8);
  split.feed("ab\r\ncd", [&](std::string l) { lines.push_back(l); });
  split.feed("\n0123456789\nok\n\xff\n", [&](std::string l) { lines.push_back(l); });
  split.feed("tail", [&](std::string l) { lines.push_back(l); });
  // The last line had no line break, so feed holds it back until end hands it out.
  if (auto last = split.end()) lines.push_back(*last);
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd", "ok", "\xef\xbf\xbd", "tail"}));
}

TEST(AcpConfig, ModeClasses) {
  // Class 1 is for modes that plan or read and class 2 for those that accept edits. The rest is 0,
  // and bypassPermissions falls there too, not under 2.
  for (const char* m : {"Plan", "read-only", "ReadOnly"}) EXPECT_EQ(mode_class_of(m), 1) << m;
  for (const char* m : {"acceptEdits", "auto-edit-mode"}) EXPECT_EQ(mode_class_of(m), 2) << m;
  for (const char* m : {"default", "bypassPermissions"}) EXPECT_EQ(mode_class_of(m), 0) << m;
  EXPECT_EQ(sign_in_message(boost::json::parse(R"({"authMethods":[{"id":"a"}]})")),
            "The agent says you are not signed in. Sign in with the agent's own command on this machine, then try again.");
}

TEST(AcpConfig, ModesWithoutBypass) {
  // Without configOptions the modes stand for the setting; bypass-like
  // choices are not offered, except the one the agent is in.
  auto v = boost::json::parse(R"({"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"yolo","name":"YOLO"},{"id":"x","name":"Full access"}]})");
  auto mode = modes_as_config_option(v);
  ASSERT_TRUE(mode);
  std::vector<records::ConfigOption> opts{*mode};
  hide_bypass_choices(opts);
  // "x" is removed for its name, "Full access", although its id gives no hint, so both are looked
  // at.
  EXPECT_EQ(json::to_json(opts[0]),
            R"({"id":"mode","name":"Mode","category":"mode","currentValue":"ask","options":[{"value":"ask","name":"Ask"}]})");
  // hide_bypass_choices edits the list in place, so the second check starts again from the full
  // mode.
  opts = {*mode};
  opts[0].current_value = "yolo";
  hide_bypass_choices(opts);
  // "ask" and the current "yolo" remain, while "x" is still hidden.
  ASSERT_EQ(opts[0].options.size(), 2u);
  EXPECT_EQ(opts[0].options[1].value, "yolo");
}

}  // namespace
}  // namespace j8::acp
