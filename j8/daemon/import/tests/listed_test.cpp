// Which agents the registry's answer lets the import start.
#include "j8/daemon/import/listed.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

namespace bj = boost::json;
using namespace j8::daemon::imports;

// Goes from the registry's JSON to the programs the import may start. Codex also has to pass a
// version check, and an ACP agent needs more than being installed and runnable.
TEST(ImportAgents, FromTheRegistrysAnswer) {
  auto doc = bj::parse(R"({"providers":[
    {"id":"codex","kind":"codex","installed":true,"version":"0.158.9","path":"~/bin/codex","runnable":true},
    {"id":"muse","kind":"muse","installed":true,"version":"1.0","path":"/opt/muse","runnable":true},
    {"id":"opencode","kind":"acp","installed":true,"path":"/u/opencode","runnable":true,"acpLocal":{"args":["acp"]}},
    {"id":"gemini","kind":"acp","installed":true,"path":"/u/gemini","runnable":true,"acpLocal":{"args":["--acp"]}},
    {"id":"cursor","kind":"acp","installed":true,"path":"/u/cursor","runnable":false,"acpLocal":{"args":[]}},
    {"id":"grok","kind":"acp","installed":false,"path":null,"runnable":false}
  ]})").as_object();
  auto a = resolve_import_agents(doc, "/home/u");
  EXPECT_EQ(a.codex, std::nullopt);  // older than the app server's listing
  EXPECT_EQ(a.muse, std::filesystem::path("/opt/muse"));
  // Of the four ACP entries only opencode stays. Cursor is not runnable, grok is not installed,
  // and gemini is left out although it is both.
  ASSERT_EQ(a.acp.size(), 1u);
  EXPECT_EQ(a.acp[0].id, "opencode");
  EXPECT_EQ(a.acp[0].args, std::vector<std::string>{"acp"});
  // Only the version changes, so it alone decides. The "~" in the path becomes the given home.
  doc["providers"].as_array()[0].as_object()["version"] = "0.177.3";
  EXPECT_EQ(resolve_import_agents(doc, "/home/u").codex, std::filesystem::path("/home/u/bin/codex"));
  // An answer without providers gives no agents and does not throw.
  EXPECT_FALSE(resolve_import_agents(bj::object{}, "/h").muse);
}

}  // namespace
