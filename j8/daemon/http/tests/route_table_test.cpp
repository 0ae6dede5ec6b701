#include "j8/daemon/http/route_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "j8/daemon/http/router.hpp"

namespace j8::daemon::http {
namespace {

TEST(RouteTable, CountsAndOrderOfTheTable) {
  auto table = route_table();
  std::map<Scope, int> scopes;
  std::map<RouteClass, int> classes;
  std::map<std::uint64_t, int> limits;
  int kill = 0, unlimited = 0;
  std::set<std::string_view> names;
  std::set<std::pair<Method, std::string_view>> method_paths;
  for (const auto& e : table) {
    ++scopes[e.scope];
    ++classes[e.route_class];
    kill += e.kill_guarded;
    if (e.body_limit) {
      ++limits[*e.body_limit];
    } else {
      ++unlimited;
    }
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_TRUE(method_paths.insert({e.method, e.path}).second) << e.path;
    EXPECT_NE(route_inputs(e.name), "?") << e.name;
  }
  EXPECT_EQ(table.size(), 144u);
  EXPECT_EQ(scopes, (std::map<Scope, int>{{Scope::view, 32}, {Scope::observe, 21}, {Scope::files, 11},
                                          {Scope::files_write, 7}, {Scope::run, 7}, {Scope::control, 11},
                                          {Scope::agents, 25}, {Scope::admin, 30}}));
  EXPECT_EQ(kill, 49);
  EXPECT_EQ(classes, (std::map<RouteClass, int>{{RouteClass::plain, 110}, {RouteClass::kill, 1},
                                                {RouteClass::approval_decision, 1},
                                                {RouteClass::local_only, 20},
                                                {RouteClass::settings_write, 7}, {RouteClass::join, 3},
                                                {RouteClass::trust, 2}}));
  EXPECT_EQ(limits, (std::map<std::uint64_t, int>{{4096, 51}, {65536, 14}, {2097152, 1},
                                                  {16777216, 1}, {37748736, 1}}));
  EXPECT_EQ(unlimited, 76);

  // The literal entry of each overlapping pair stands first.
  auto pos = [&](std::string_view n) { return route_by_name(n) - table.data(); };
  EXPECT_LT(pos("agent_providers"), pos("agent_get"));
  EXPECT_LT(pos("captures_latest"), pos("captures_get"));
}

struct LookupCase {
  Method method;
  const char* path;
  const char* expected;  // nullptr: no entry
};

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, FindsTheFirstMatchingEntry) {
  const auto& c = GetParam();
  const RouteEntry* e = route_lookup(c.method, c.path);
  if (!c.expected) {
    EXPECT_EQ(e, nullptr) << (e ? e->name : "");
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lookup,
    testing::Values(LookupCase{Method::get, "/v1/info", "info"},
                    LookupCase{Method::head, "/v1/info", "info"},
                    LookupCase{Method::post, "/v1/info", nullptr},
                    LookupCase{Method::get, "/v1/info/", nullptr},
                    LookupCase{Method::get, "/v1//info", nullptr},
                    LookupCase{Method::get, "/V1/INFO", nullptr},
                    LookupCase{Method::other, "/v1/info", nullptr},
                    LookupCase{Method::get, "/v1/agents/providers", "agent_providers"},
                    LookupCase{Method::get, "/v1/agents/x", "agent_get"},
                    LookupCase{Method::get, "/v1/agents//log", nullptr},
                    LookupCase{Method::get, "/v1/agents/x/log", "agent_log"},
                    LookupCase{Method::get, "/v1/captures/latest", "captures_latest"},
                    LookupCase{Method::get, "/v1/captures/abc", "captures_get"},
                    LookupCase{Method::get, "/v1/code/a/b/c", "code_get"},
                    LookupCase{Method::get, "/v1/code/x", "code_get"},
                    LookupCase{Method::get, "/v1/code//", "code_get"},
                    LookupCase{Method::get, "/v1/code/", nullptr},
                    LookupCase{Method::get, "/v1/code", nullptr},
                    LookupCase{Method::patch, "/v1/code/x", "code_patch"},
                    LookupCase{Method::put, "/v1/files/upload/abc/7", "files_upload_chunk"},
                    LookupCase{Method::post, "/v1/files/upload/abc/finish", "files_upload_finish"},
                    LookupCase{Method::delete_, "/v1/usage/prices/gpt-5", "usage_price_delete"},
                    LookupCase{Method::post, "/v1/kill", "kill"}));

TEST(RouteTable, ScopeNames) {
  EXPECT_EQ(scope_name(Scope::files_write), "files_write");
  EXPECT_EQ(scope_name(Scope::admin), "admin");
}

}  // namespace
}  // namespace j8::daemon::http
