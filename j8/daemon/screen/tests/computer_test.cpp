#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/record.hpp"
#include "j8/daemon/screen/computer.hpp"

namespace j8::daemon::screen {
namespace {

namespace bj = boost::json;

http::InputBody body(std::string_view text) { return json::from_json<http::InputBody>(text); }

std::string refusal(std::string_view text) {
  try {
    validate_input_body(body(text));
  } catch (const ApiError& e) {
    return e.what();
  }
  return "ok";
}

TEST(InputBodyChecks, Table) {
  struct Case {
    std::string_view body, result;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"action":"move","x":100000,"y":-100000})", "ok"},
           {R"({"action":"move","x":100000.5,"y":1})", "x must be a finite number within ±100000"},
           {R"({"action":"drag","x":1,"y":1,"to_x":1e300,"to_y":1})", "to_x must be a finite number within ±100000"},
           {R"({"action":"move","x":1})", "x and y go together"},
           {R"({"action":"drag","x":1,"y":1,"to_y":1})", "to_x and to_y go together"},
           {R"({"action":"click"})", "click needs `element` or `x` and `y`"},
           {R"({"action":"double_click","element":3})", "ok"},
           {R"({"action":"scroll","dx":0,"dy":0})", "scroll needs a non-zero `dx` or `dy`"},
           {R"({"action":"scroll","dy":100001})", "dx and dy must be within ±100000"},
           {R"({"action":"scroll","dx":-100001,"dy":3})", "dx and dy must be within ±100000"},
           {R"({"action":"drag","x":1,"y":1})", "drag needs `x`, `y`, `to_x` and `to_y`"},
           {R"({"action":"type","text":""})", "type needs `text` of 1 to 10000 characters"},
           {R"({"action":"type","text":"a\u0000b"})", "type needs `text` of 1 to 10000 characters"},
           {R"({"action":"key","keys":[]})", "key needs `keys`: 1 to 6 key names such as [\"ctrl\",\"a\"] or [\"Return\"]"},
           {R"({"action":"key","keys":["a\tb"]})", "key needs `keys`: 1 to 6 key names such as [\"ctrl\",\"a\"] or [\"Return\"]"},
           {R"({"action":"key","keys":["Return"],"agent":"aaaaaaaaaaaaaaaaaaaaaaaa"})", "ok"},
           {R"({"action":"key","keys":["Return"],"agent":"aaaaaaaaaaaaaaaaaaaaaaaaa"})", "agent must be 1 to 24 characters"},
           {R"({"action":"key","keys":["Return"],"agent":"a\nb"})", "agent must be 1 to 24 characters"},
           {R"({"action":"click","x":1,"y":2,"text":"ignored"})", "ok"},
       }) {
    EXPECT_EQ(refusal(c.body), c.result) << c.body;
  }
  std::string many(10000, 'e');
  EXPECT_EQ(refusal(R"({"action":"type","text":")" + many + R"("})"), "ok");
  EXPECT_EQ(refusal(R"({"action":"type","text":")" + many + R"(e"})"), "type needs `text` of 1 to 10000 characters");
  std::string wide;
  for (int i = 0; i < 10000; ++i) wide += "\xC3\xA9";  // é: counted once each
  EXPECT_EQ(refusal(R"({"action":"type","text":")" + wide + R"("})"), "ok");
}

std::string calls(std::string_view text, ActionTarget t = {}) {
  std::string out;
  for (const auto& c : build_helper_calls(body(text), t, "s")) out += c.tool + bj::serialize(c.args) + "\n";
  return out;
}

TEST(HelperCalls, EachActionsCalls) {
  ActionTarget win;
  win.kind = ActionTarget::Kind::window;
  win.origin_x = 100;
  win.origin_y = 50;
  win.pid = 7;
  win.window_id = 9;
  EXPECT_EQ(calls(R"({"action":"click","x":130,"y":70})", win),
            "click{\"target\":{\"kind\":\"window\",\"pid\":7,\"window_id\":9},\"delivery_mode\":\"foreground\","
            "\"count\":1,\"button\":\"left\",\"session\":\"s\",\"x\":3E1,\"y\":2E1}\n");
  EXPECT_EQ(calls(R"({"action":"right_click","x":130,"y":70})"),
            "click{\"target\":{\"kind\":\"desktop\",\"display_id\":\"primary\"},\"delivery_mode\":\"foreground\","
            "\"count\":1,\"button\":\"right\",\"session\":\"s\",\"x\":1.3E2,\"y\":7E1}\n");
  EXPECT_EQ(calls(R"({"action":"move","x":5,"y":6})", win), "move_cursor{\"x\":5E0,\"y\":6E0,\"session\":\"s\"}\n");
  // Vertical first, then horizontal; 40 pixels a line, 1 to 50 lines.
  std::string s = calls(R"({"action":"scroll","dx":30,"dy":-120})", win);
  EXPECT_NE(s.find("scroll{\"target\":{\"kind\":\"window\",\"pid\":7,\"window_id\":9},\"x\":2E2,\"y\":2E2,\"direction\":\"up\",\"amount\":3"), std::string::npos) << s;
  EXPECT_NE(s.find("\"direction\":\"right\",\"amount\":1"), std::string::npos) << s;
  EXPECT_LT(s.find("\"up\""), s.find("\"right\""));
  EXPECT_NE(calls(R"({"action":"scroll","dy":5000})").find("\"amount\":50"), std::string::npos);
  EXPECT_NE(calls(R"({"action":"scroll","dy":41})").find("\"x\":0E0,\"y\":0E0,\"direction\":\"down\",\"amount\":2"), std::string::npos);
  EXPECT_EQ(calls(R"({"action":"key","keys":["Return"]})", win),
            "press_key{\"key\":\"Return\",\"target\":{\"kind\":\"desktop\",\"display_id\":\"primary\"},"
            "\"delivery_mode\":\"foreground\",\"session\":\"s\"}\n");
  EXPECT_EQ(calls(R"({"action":"key","keys":["ctrl","a"],"background":true})", win),
            "hotkey{\"keys\":[\"ctrl\",\"a\"],\"target\":{\"kind\":\"window\",\"pid\":7,\"window_id\":9},"
            "\"delivery_mode\":\"background\",\"session\":\"s\"}\n");
  ActionTarget el = win;
  el.kind = ActionTarget::Kind::element;
  el.element_token = "tok";
  std::string typed = calls(R"({"action":"type","text":"hi"})", el);
  EXPECT_EQ(typed.substr(0, typed.find('\n')),
            "click{\"target\":{\"kind\":\"window\",\"pid\":7,\"window_id\":9},\"delivery_mode\":\"foreground\","
            "\"count\":1,\"button\":\"left\",\"session\":\"s\",\"element_token\":\"tok\"}");
  EXPECT_NE(typed.find("type_text{\"text\":\"hi\",\"target\":{\"kind\":\"desktop\""), std::string::npos);
}

TEST(HelperTexts, RewriteAndClassify) {
  EXPECT_EQ(rewrite_helper_text("  [12] Cua Driver clicked  "), "the helper clicked");
  EXPECT_EQ(rewrite_helper_text("[a] stays"), "[a] stays");
  EXPECT_EQ(rewrite_helper_text("call get_window_state again to refresh"), "take a new snapshot (GET /v1/ax)");
  EXPECT_EQ(rewrite_helper_text(std::string(400, 'x')), std::string(300, 'x') + "...");
  std::string multi = std::string(299, 'x') + "\xC3\xA9";
  EXPECT_EQ(rewrite_helper_text(multi + "tail"), std::string(299, 'x') + "...");
  HelperCallResult fac{"", bj::parse(R"({"refusal":{"code":"facility_unavailable","message":"x"}})"), true};
  EXPECT_TRUE(is_overlay_unavailable(fac));
  HelperCallResult stale{"", bj::parse(R"({"message":"ELEMENT_TOKEN IS STALE"})"), true};
  EXPECT_TRUE(is_stale_element_error(stale));
  EXPECT_EQ(helper_refusal_error(stale, false).kind(), ApiErrorKind::BadRequest);
  HelperCallResult refused{"the click was refused", bj::value(), true};
  EXPECT_EQ(helper_refusal_error(refused, true).kind(), ApiErrorKind::Unsupported);
  EXPECT_EQ(std::string(helper_refusal_error(refused, false).what()), "the target did not accept the action: the click was refused");
  HelperCallResult slave{"", bj::parse(R"({"error":{"message":"TIMED OUT WAITING FOR X INPUT SLAVE DEVICE"}})"), true};
  EXPECT_EQ(helper_refusal_error(slave, false).kind(), ApiErrorKind::Unsupported);
}

TEST(HelperAnswers, ResultsAndSessions) {
  auto result = read_tool_result(bj::parse(R"({"id":3,"result":{"content":[{"type":"text","text":"A"},{"type":"image"},{"text":"B"}],"isError":"true"}})").as_object());
  EXPECT_EQ(result.text, "A\nB");
  EXPECT_FALSE(result.is_error);
  EXPECT_TRUE(result.structured.is_null());
  EXPECT_THROW(read_tool_result(bj::parse(R"({"id":3})").as_object()), ApiError);
  HelperCallResult ended{"", bj::parse(R"({"refusal":{"code":"session_ended"}})"), true};
  EXPECT_TRUE(ended.session_ended());
  HelperCallResult phrase{"the session has ended; call start_session first", bj::value(), true};
  EXPECT_TRUE(phrase.session_ended());
  HelperCallResult other{"no", bj::parse(R"({"code":"other"})"), true};
  EXPECT_FALSE(other.session_ended());
  phrase.is_error = false;
  EXPECT_FALSE(phrase.session_ended());
}

TEST(HelperWindows, ReadAndMatch) {
  auto list = windows_from_answer(bj::parse(R"({"windows":[
    {"window_id":7,"pid":42,"bounds":{"x":10.9,"y":-5.5,"width":800,"height":600}},
    {"window_id":8,"pid":-1,"bounds":{"x":0,"y":0,"width":1,"height":1}},
    {"window_id":9,"pid":3.5,"bounds":{"x":0,"y":0,"width":1,"height":1}},
    {"window_id":10,"pid":1,"bounds":{"x":0,"y":0,"width":1}},
    {"window_id":4294967298,"pid":4242,"app_name":"notes.app","bounds":{"x":1e12,"y":0,"width":-20,"height":1}},
    {"window_id":11,"pid":4242,"app_name":"Notes","bounds":{"x":0,"y":0,"width":5,"height":5}}]})"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].x, 10);
  EXPECT_EQ(list[0].y, -5);
  EXPECT_FALSE(list[0].on_current_space);
  EXPECT_EQ(list[1].window_id, 2u);
  EXPECT_EQ(list[1].x, 2147483647);
  EXPECT_EQ(list[1].width, 0u);
  EXPECT_EQ(window_matches(list, 2, std::nullopt), 2u);           // by id, even of width 0
  EXPECT_EQ(window_matches(list, std::nullopt, " NOTES "), 11u);   // not the zero-width one
  EXPECT_EQ(window_matches(list, std::nullopt, "4242"), 11u);
  EXPECT_FALSE(window_matches(list, std::nullopt, "zzz"));
  EXPECT_TRUE(windows_from_answer(bj::parse(R"({"windows":3})")).empty());
}

TEST(Sessions, Names) {
  EXPECT_EQ(session_name(std::string("build bot #1"), "node"), "build bot 1");
  EXPECT_EQ(session_name(std::string("###"), "node"), "j8");
  EXPECT_EQ(session_name(std::string("   "), "node"), "j8");
  EXPECT_EQ(session_name(std::nullopt, "connect:" + std::string(64, 'a')), "connect" + std::string(17, 'a'));
}

TEST(HelperSearch, OnlySafePlaces) {
  EXPECT_FALSE(locate_helper_program(std::string("relative/j8-computer-use"), {}));
  EXPECT_FALSE(locate_helper_program(std::string("/nonexistent/j8-computer-use"), {}));
  EXPECT_FALSE(locate_helper_program(std::string("/tmp"), {}));
  // /bin/true is root's and nobody else may write it or its folder.
  EXPECT_EQ(locate_helper_program(std::string("/bin/true"), {}), std::filesystem::path("/bin/true"));
  auto env = helper_environment({{"DISPLAY", ":3"}, {"PATH", "/x"}, {"SECRET_TOKEN", "t"}, {"HOME", "/h"}}, "/d/computer-use", "3B82F6");
  EXPECT_EQ(env.size(), 8u);
  EXPECT_EQ(env.count("PATH") + env.count("SECRET_TOKEN"), 0u);
  EXPECT_EQ(env.at("J8_CURSOR_COLOR"), "3B82F6");
  EXPECT_EQ(env.at("CUA_HOME"), "/d/computer-use");
}

}  // namespace
}  // namespace j8::daemon::screen
