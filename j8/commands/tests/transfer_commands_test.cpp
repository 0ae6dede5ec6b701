// The text forms of `j8 cp` and `j8 fs`, and the workspace helpers.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "j8/commands/transfer_commands.hpp"
#include "j8/commands/workspace.hpp"

namespace j8::commands {
namespace {

namespace json = boost::json;

TEST(Cp, SummaryLines) {
  EXPECT_EQ(cp_summary(json::parse(R"({"kind":"dir","files":3,"bytes":2500000,"seconds":1.25,"mb_per_s":2.0,
      "skipped_unchanged":4,"streams":6})").as_object()),
            "Copied 3 files (2.5 MB) in 1.2 s (2.0 MB/s); 4 unchanged files skipped; 6 streams.");
  EXPECT_EQ(cp_summary(json::parse(R"({"bytes":100000000,"resumed_from":60000000,"seconds":2.0,"mb_per_s":20.0,
      "blake3":"0123456789abcdef0123"})").as_object()),
            "Copied 100.0 MB in 2.0 s (20.0 MB/s), resumed after 60.0 MB; BLAKE3 0123456789abcdef verified on both ends.");
  EXPECT_EQ(cp_summary(json::parse(R"({"size":1000000,"resumed_from":0})").as_object()),
            "Copied 1.0 MB in 0.0 s (0.0 MB/s); BLAKE3  verified on both ends.");
  j8::cli::CpArgs a;
  a.streams = 0;
  a.chunk_mb = 100;
  auto s = cp_settings(a, true);
  EXPECT_EQ(s.streams, 1u);
  EXPECT_EQ(s.chunk_size, 16777216u);
  EXPECT_TRUE(s.progress_sink);
  a.json = true;
  EXPECT_FALSE(cp_settings(a, true).progress_sink);
  a.json = false;
  EXPECT_FALSE(cp_settings(a, false).progress_sink);
}

TEST(Fs, StorageCredentialsAndPaths) {
  EXPECT_EQ(json::serialize(workspace_storage_spec(std::string("/d"), {}, {}, "auto", false)),
            R"({"type":"local","path":"/d"})");
  EXPECT_EQ(json::serialize(workspace_storage_spec({}, std::string("https://s3"), std::string("b"), "auto", false)),
            R"({"type":"s3","endpoint":"https://s3","bucket":"b","region":"auto","allow_http":false})");
  for (auto [l, e, b] : {std::tuple<bool, bool, bool>{true, true, false}, {false, false, true}, {false, false, false}}) {
    try {
      workspace_storage_spec(l ? std::optional<std::string>("/d") : std::nullopt,
                             e ? std::optional<std::string>("x") : std::nullopt,
                             b ? std::optional<std::string>("y") : std::nullopt, "auto", false);
      ADD_FAILURE();
    } catch (const std::exception& x) {
      EXPECT_STREQ(x.what(), "give either --local <folder> or --endpoint <url> --bucket <name>");
    }
  }
  EXPECT_EQ(json::serialize(credentials_from_text("\n  id \n\nsecret\n")),
            R"({"access_key_id":"id","secret_access_key":"secret","session_token":null})");
  auto fail = [](std::string_view in) {
    try {
      credentials_from_text(in);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(fail("only-id\n"), "no secret key on stdin");
  EXPECT_EQ(fail(""), "no access key id on stdin");
  EXPECT_EQ(workspace_api_path("my ws/2", "/status"), "/v1/fs/workspaces/my+ws%2F2/status");
  EXPECT_EQ(workspace_api_path("a*-._Z9", ""), "/v1/fs/workspaces/a*-._Z9");
}

TEST(Fs, AnswerTexts) {
  EXPECT_EQ(fs_list_text(json::parse("[]"), "pc"), "No J8 FS workspaces on pc. Create one with `j8 fs create`.\n");
  EXPECT_EQ(fs_list_text(json::parse(R"([{"name":"w","engine":"xet","can_write":true}])"), "pc"),
            "w                    xet    writer -  -  []\n");
  EXPECT_EQ(fs_status_text(json::parse(R"({"name":"w","id":"i","engine":"xet","checkouts":[{"name":"c","head":"main",
      "folder":"/f","sync":null},{"name":"d","head":"h","folder":"/g","last_snapshot":"s1",
      "sync":{"state":"on","durability":"full"}}]})")),
            "w (i), engine xet, reader, -\n"
            "  checkout c -> head main  folder /f\n    last snapshot: none\n    sync: off\n"
            "  checkout d -> head h  folder /g\n    last snapshot: s1\n    sync: on (full)\n");
  EXPECT_EQ(fs_log_text(json::parse(R"([{"id":"s","ts":"2024","files":3}])")), "s  \"2024\"       3 files    \n");
  EXPECT_EQ(fs_verify_text(json::parse(R"({"heads":1,"snapshots":2,"objects_expected":3,"ok":false,"missing":[1,2,3]})")),
            "1 heads, 2 snapshots, 3 objects expected: 3 missing, 0 corrupt\n");
  EXPECT_EQ(fs_diff_text(json::parse(R"({"changes":[{"op":"+","path":"a"}],"added":1})")),
            "+ a\n1 added, null removed, null modified, null permission-only\n");
}

}  // namespace
}  // namespace j8::commands
