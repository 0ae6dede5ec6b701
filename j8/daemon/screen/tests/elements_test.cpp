#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "j8/daemon/screen/element_snapshots.hpp"
#include "j8/daemon/screen/window_state.hpp"

namespace j8::daemon::screen {
namespace {

namespace bj = boost::json;

WindowIdentity window_at(std::int32_t x, std::int32_t y, std::uint32_t w = 800, std::uint32_t h = 600,
                         std::uint32_t id = 7) {
  WindowIdentity win;
  win.window_id = id;
  win.pid = 42;
  win.x = x;
  win.y = y;
  win.width = w;
  win.height = h;
  return win;
}

std::string element(int x, int y, int w, int h, std::string_view more = R"("label":"b")") {
  static int token = 0;
  return "{\"frame\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"w\":" + std::to_string(w) +
         ",\"h\":" + std::to_string(h) + "},\"element_token\":\"t" + std::to_string(++token) + "\"," +
         std::string(more) + "}";
}

AxWindowState state_of(const WindowIdentity& win, const std::string& elements, std::string_view extra = "") {
  std::string text = "{" + std::string(extra) + "\"elements\":[" + elements + "]}";
  return build_window_state(bj::parse(text), win);
}

TEST(WindowState, CoordinateFrame) {
  struct Case {
    std::string name;
    WindowIdentity win;
    std::string extra, elements;
    std::int32_t first_x, first_y;  // of the last element
  };
  for (const auto& c : std::vector<Case>{
           {"desktop says so", window_at(500, 300), R"("coordinate_frame":"desktop",)", element(520, 340, 20, 20), 520,
            340},
           {"a window-sized frame at 0,0", window_at(500, 300), "",
            element(0, 0, 800, 600) + "," + element(10, 40, 20, 20), 510, 340},
           {"a window-sized frame at the window", window_at(500, 300), "",
            element(500, 300, 800, 600) + "," + element(510, 340, 20, 20), 510, 340},
           // Near the origin the count test decides: both counts tie, so
           // frames are window-relative.
           {"window near the origin", window_at(1, 2), "", element(10, 40, 20, 20), 11, 42},
           {"more rectangles at the window's place", window_at(500, 300), "",
            element(900, 700, 20, 20) + "," + element(1000, 800, 20, 20), 1000, 800},
           {"as many at either place", window_at(500, 300), "", element(520, 330, 20, 20), 1020, 630},
       }) {
    AxWindowState st = state_of(c.win, c.elements, c.extra);
    ASSERT_FALSE(st.elements.empty()) << c.name;
    EXPECT_EQ(st.elements.back().x, c.first_x) << c.name;
    EXPECT_EQ(st.elements.back().y, c.first_y) << c.name;
  }
}

TEST(WindowState, WhichElementsAreKept) {
  struct Case {
    std::string name, element;
    bool kept;
  };
  const std::string desktop = R"("coordinate_frame":"desktop",)";
  for (const auto& c : std::vector<Case>{
           {"3 pixels wide", element(10, 10, 3, 20), false},
           {"4 pixels wide", element(10, 10, 4, 20), true},
           {"group without label or actions", element(10, 10, 20, 20, R"("role":"group")"), false},
           {"group with a label", element(10, 10, 20, 20, R"("role":"group","label":"x")"), true},
           {"push button without label or actions", element(10, 10, 20, 20, R"("role":"push button")"), false},
           {"text field in mixed case", element(10, 10, 20, 20, R"("role":"TextField")"), true},
           {"text label", element(10, 10, 20, 20, R"("role":"text label")"), false},
           {"left of the window", element(-20, 10, 20, 20), false},
           {"no token", R"({"frame":{"x":1,"y":1,"w":9,"h":9},"label":"a"})", false},
           {"blank token", R"({"frame":{"x":1,"y":1,"w":9,"h":9},"label":"a","element_token":"  "})", false},
           {"frame without h", R"({"frame":{"x":1,"y":1,"w":9},"label":"a","element_token":"t"})", false},
       }) {
    AxWindowState st = state_of(window_at(0, 0, 800, 600), c.element, desktop);
    EXPECT_EQ(st.elements.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(WindowState, LabelsValuesAndNumbers) {
  const std::string desktop = R"("coordinate_frame":"desktop","snapshot_id":" s9 ",)";
  std::string long_label(100, 'a');
  AxWindowState st = state_of(
      window_at(0, 0),
      element(1, 1, 10, 10, R"("role":"push button","actions":["press",3],"description":"off-screen x")") + "," +
          element(1, 20, 10, 10, R"("role":"push button","actions":["press"],"description":"Send")") + "," +
          element(1, 40, 10, 10, "\"label\":\"" + long_label + "\",\"value\":\" v \",\"enabled\":false,\"depth\":3") +
          "," + element(1, 40, 10, 10, "\"label\":\"" + long_label + "\",\"value\":\" v \"") + "," +
          element(1, 60, 10, 10, R"("label":"dup")") + "," + element(1, 60, 10, 10, R"("label":"dup")") + "," +
          element(1, 80, 10, 10, R"("label":"after")"),
      desktop);
  ASSERT_EQ(st.elements.size(), 6u);
  EXPECT_EQ(st.snapshot_id, "s9");
  EXPECT_EQ(st.elements[0].label, "");
  EXPECT_EQ(st.elements[0].actions, std::vector<std::string>{"press"});
  EXPECT_EQ(st.elements[0].role, "push button");
  EXPECT_EQ(st.elements[1].label, "Send");
  EXPECT_EQ(st.elements[2].label, std::string(80, 'a') + "...");
  EXPECT_EQ(st.elements[2].value, "v");
  EXPECT_FALSE(st.elements[2].enabled);
  EXPECT_EQ(st.elements[2].depth, 3u);
  // Long labels are never duplicates: the kept one is cut.
  EXPECT_EQ(st.elements[3].label, st.elements[2].label);
  EXPECT_EQ(st.elements[4].label, "dup");
  EXPECT_EQ(st.elements[5].label, "after");
  for (std::size_t i = 0; i < st.elements.size(); ++i) EXPECT_EQ(st.elements[i].n, i + 1);
  EXPECT_EQ(st.elements[1].role, "push button");
  EXPECT_EQ(state_of(window_at(0, 0), element(1, 1, 9, 9, R"("label":"x","role":" ")"), desktop).elements[0].role,
            "unknown");
}

TEST(WindowState, TheLimitCutsTheList) {
  for (auto [count, truncated_in, truncated_out] :
       {std::tuple{300, false, true}, std::tuple{250, false, false}, std::tuple{3, true, true}}) {
    std::string items;
    for (int i = 0; i < count; ++i) items += (i ? "," : "") + element(i % 700, i / 700 * 10, 5, 5);
    AxWindowState st = state_of(window_at(0, 0, 800, 600), items,
                                std::string(R"("coordinate_frame":"desktop","truncated":)") +
                                    (truncated_in ? "true," : "false,"));
    EXPECT_EQ(st.elements.size(), std::size_t(std::min(count, 250))) << count;
    EXPECT_EQ(st.truncated, truncated_out) << count;
    EXPECT_EQ(st.elements.back().n, std::uint32_t(std::min(count, 250)));
  }
}

TEST(WindowState, IdentityFromTheAnswer) {
  auto id = window_identity(
      bj::parse(R"({"pid":5,"app_name":" gedit ","window_title":"t","window_bounds":{"x":-3.7,"y":2,"width":1e12,"height":4}})"),
      99);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->window_id, 99u);
  EXPECT_EQ(id->app_name, "gedit");
  EXPECT_EQ(id->x, -3);
  EXPECT_EQ(id->width, 4294967295u);
  for (const char* bad : {R"({"window_bounds":{"x":1,"y":2,"width":3,"height":4}})",
                          R"({"pid":-1,"window_bounds":{"x":1,"y":2,"width":3,"height":4}})",
                          R"({"pid":1,"window_bounds":{"x":1,"y":2,"width":3}})", R"({"pid":1})", "[]"}) {
    EXPECT_FALSE(window_identity(bj::parse(bad), 1)) << bad;
  }
}

// ---- snapshots ----

ElementSnapshot snap(std::uint32_t window, std::string session, std::vector<std::pair<std::uint32_t, std::string>> els,
                     std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now()) {
  ElementSnapshot s;
  s.window = window_at(0, 0, 800, 600, window);
  s.session = std::move(session);
  s.taken_at = taken;
  for (auto& [n, token] : els) {
    WindowElement e;
    e.n = n;
    e.role = "push button";
    e.label = "b" + std::to_string(n);
    e.element_token = token;
    e.x = 10 * int(n);
    e.y = 10;
    e.w = e.h = 8;
    s.elements.push_back(std::move(e));
  }
  return s;
}

std::string resolve_text(const ElementSnapshots& s, std::uint32_t n, std::optional<std::uint32_t> window,
                         const std::string& session,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  try {
    ResolvedElement r = s.resolve(n, window, session, now);
    return "window " + std::to_string(r.window.window_id) + " token " + r.element.element_token + " session " + r.session;
  } catch (const ApiError& e) {
    return e.what();
  }
}

TEST(ElementSnapshots, ResolveOnlyInTheCallersSession) {
  ElementSnapshots s;
  EXPECT_EQ(resolve_text(s, 1, std::nullopt, "a"),
            "no element snapshot yet: call GET /v1/ax (or a labeled screenshot) first, then use the element numbers");
  EXPECT_EQ(resolve_text(s, 1, 7, "a"), "no snapshot for window 7: call GET /v1/ax?window=7 first");
  s.store(snap(7, "a", {{1, "a7"}}));
  s.store(snap(9, "b", {{1, "b9"}}));
  struct Case {
    std::uint32_t n;
    std::optional<std::uint32_t> window;
    std::string session, result;
  };
  for (const auto& c : std::vector<Case>{
           {1, std::nullopt, "a", "window 7 token a7 session a"},  // not b's newer one
           {1, std::nullopt, "b", "window 9 token b9 session b"},
           {1, 7, "a", "window 7 token a7 session a"},
           // Another session's snapshots are never used.
           {1, 7, "b", "no snapshot for window 7: call GET /v1/ax?window=7 first"},
           {1, std::nullopt, "c",
            "no element snapshot yet: call GET /v1/ax (or a labeled screenshot) first, then use the element numbers"},
           {1, 9, "c", "no snapshot for window 9: call GET /v1/ax?window=9 first"},
           {12, 7, "a", "element 12 is not in the latest snapshot of window 7 (1 elements)"},
       }) {
    EXPECT_EQ(resolve_text(s, c.n, c.window, c.session), c.result) << c.session << " " << c.n;
  }
}

TEST(ElementSnapshots, AgeStaleAndReplacement) {
  ElementSnapshots s;
  auto t0 = std::chrono::steady_clock::now();
  s.store(snap(7, "a", {{1, "x"}, {2, ""}}, t0));
  EXPECT_EQ(resolve_text(s, 1, std::nullopt, "a", t0 + std::chrono::seconds(599)), "window 7 token x session a");
  EXPECT_EQ(resolve_text(s, 1, std::nullopt, "a", t0 + std::chrono::seconds(600)),
            "that snapshot is too old; call GET /v1/ax again");
  EXPECT_EQ(resolve_text(s, 2, 7, "a", t0),
            "element 2 is stale (the window changed and it could not be found again); call GET /v1/ax again for "
            "fresh numbers");
  s.store(snap(7, "a", {{1, "y"}}));
  EXPECT_EQ(resolve_text(s, 1, 7, "a"), "window 7 token y session a");
  EXPECT_EQ(resolve_text(s, 2, 7, "a"), "element 2 is not in the latest snapshot of window 7 (1 elements)");
  // Storing drops snapshots that are too old.
  ElementSnapshots aged;
  aged.store(snap(3, "a", {{1, "old"}}, t0 - std::chrono::seconds(700)));
  aged.store(snap(4, "a", {{1, "new"}}));
  EXPECT_EQ(resolve_text(aged, 1, 3, "a"), "no snapshot for window 3: call GET /v1/ax?window=3 first");
  aged.clear();
  EXPECT_EQ(resolve_text(aged, 1, 4, "a"), "no snapshot for window 4: call GET /v1/ax?window=4 first");
}

TEST(ElementSnapshots, RecentElementsAreTheSessionsOwn) {
  ElementSnapshots s;
  auto t0 = std::chrono::steady_clock::now();
  s.store(snap(7, "a", {{1, "x"}}, t0));
  EXPECT_TRUE(s.recent_elements(7, "a", t0));
  EXPECT_FALSE(s.recent_elements(7, "b", t0));
  EXPECT_FALSE(s.recent_elements(7, "a", t0 + std::chrono::seconds(600)));
}

TEST(ElementSnapshots, RelocationFindsElementsAgain) {
  ElementSnapshots s;
  ElementSnapshot old = snap(7, "a", {{1, "t1"}, {2, "t2"}, {3, "t3"}});
  old.elements[2].label.clear();  // unnamed: found only within 24 pixels
  s.store(old);
  AxWindowState fresh;
  fresh.snapshot_id = "new";
  auto add = [&](std::string label, int x, std::string token) {
    WindowElement e;
    e.role = "push button";
    e.label = std::move(label);
    e.x = x;
    e.y = 10;
    e.w = e.h = 8;
    e.element_token = std::move(token);
    fresh.elements.push_back(e);
  };
  add("b1", 500, "n1");  // named: far away is fine
  add("", 30 + 30, "n3");  // 30 pixels from the unnamed one: too far
  auto e = s.relocate(7, "a", fresh, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->element_token, "n1");
  EXPECT_EQ(e->x, 500);
  EXPECT_EQ(e->n, 1u);
  EXPECT_FALSE(s.relocate(7, "a", fresh, 2));  // no b2 any more
  EXPECT_TRUE(resolve_text(s, 3, 7, "a").starts_with("element 3 is stale")) << resolve_text(s, 3, 7, "a");
  EXPECT_FALSE(s.relocate(7, "b", fresh, 1));  // no snapshot of that session
}

}  // namespace
}  // namespace j8::daemon::screen
