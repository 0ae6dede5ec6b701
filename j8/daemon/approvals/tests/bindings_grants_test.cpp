/*
 * Pins down two sets of rules: which node a caller name belongs to, and which later requests a
 * transfer grant covers. The binding tests drive CallerBindings against a real JSON file in a
 * temporary directory, so they check both the answer in memory and what reaches the disk. The
 * grant tests touch no files: they build grants and subjects by hand and pass one time point in as
 * the clock. Within a binding test the steps build on each other, so moving one changes what the
 * later lines should expect.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/approvals/bindings.hpp"
#include "j8/daemon/approvals/grants.hpp"

namespace j8::daemon::approvals {
namespace {

using j8::fs::test::TempDir;

// Gives an empty string when the file cannot be opened, because the iterators of a failed stream
// are already at the end.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CallerBindings, FirstNodeOwnsTheOverridesAndOthersAreSuspended) {
  TempDir d;
  const auto file = d.path() / "caller-ids.json";
  {
    // No file exists yet at this path, and loading it gives an empty set of bindings.
    auto b = CallerBindings::load(file);
    EXPECT_FALSE(b.overrides_suspended("laptop", "n1", false));  // no overrides: never bound
    EXPECT_FALSE(b.bound_node("laptop"));
    // The first call that carries overrides binds the name to the calling node. The name is folded
    // first: "Laptop.", "LAPTOP" and "laptop" all meet in one entry, without the final dot and in
    // lower case.
    EXPECT_FALSE(b.overrides_suspended("Laptop.", "n1", true));
    EXPECT_EQ(b.bound_node("laptop"), "n1");
    EXPECT_FALSE(b.overrides_suspended("laptop", "n1", true));
    EXPECT_TRUE(b.overrides_suspended("LAPTOP", "n2", true));
    // A call without a node id is not suspended, although the name already belongs to n1.
    EXPECT_FALSE(b.overrides_suspended("laptop", "", true));
    // "connect:" followed by 64 hex digits is left out of the binding altogether. One digit fewer
    // makes it an ordinary name, which is bound like "laptop"; the 63 and 64 pair marks that
    // border.
    const std::string key = "connect:" + std::string(64, 'A');
    EXPECT_FALSE(b.overrides_suspended(key, "n1", true));
    EXPECT_FALSE(b.bound_node(key));
    EXPECT_FALSE(b.overrides_suspended("connect:" + std::string(63, 'a'), "n1", true));
    EXPECT_TRUE(b.bound_node("connect:" + std::string(63, 'a')));
  }
  // The keys come out sorted, "connect:" before "laptop", although laptop was bound first. The
  // text has two-space indents and no newline at its end, and the comparison is exact.
  EXPECT_EQ(read(file), "{\n  \"connect:" + std::string(63, 'a') + "\": \"n1\",\n  \"laptop\": \"n1\"\n}");
  auto again = CallerBindings::load(file);
  EXPECT_TRUE(again.overrides_suspended("laptop", "n2", true));
  // forget folds the name as well, and it rewrites the file at once: the next read happens while
  // this object is still alive.
  again.forget("Laptop");
  EXPECT_FALSE(again.bound_node("laptop"));
  EXPECT_EQ(read(file).find("laptop"), std::string::npos);
}

TEST(CallerBindings, MalformedOrUntrustedFilesStartEmpty) {
  TempDir d;
  const auto file = d.path() / "caller-ids.json";
  // Three ways to be malformed: an array instead of an object, a value that is not a string, and
  // an object that is cut off.
  for (std::string text : {"[\"a\"]", "{\"a\": 1}", "{\"a\": \"n1\""}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode is set and the file is loaded.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0600);
    EXPECT_FALSE(CallerBindings::load(file).bound_node("a")) << text;
  }
  // The same valid text is loaded twice and only its mode differs. Writable by everyone (0666) it
  // counts as empty, private to the owner (0600) it is used, so the mode alone decides.
  std::ofstream(file) << R"({"a": "n1"})";
  ::chmod(file.c_str(), 0666);
  EXPECT_FALSE(CallerBindings::load(file).bound_node("a"));
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(CallerBindings::load(file).bound_node("a"), "n1");
}

TEST(CallerBindings, JoinsRebindsAndFailedSavesUndo) {
  TempDir d;
  CallerBindings b(d.path() / "caller-ids.json");
  // The third argument is the node the caller believes is the present owner. Naming one for an
  // unbound name does not match, and nothing is bound.
  EXPECT_FALSE(b.bind_for_join("desk", "n1", std::string("n0")).bound);  // expected id, unbound name
  EXPECT_FALSE(b.bound_node("desk"));
  auto first = b.bind_for_join("desk", "n1", std::nullopt);
  EXPECT_TRUE(first.bound);
  EXPECT_FALSE(first.previous);
  // Without an expected owner a join can only take a free name. The refusal reports the present
  // owner in previous, which is the value the next call hands back to move the name.
  auto other = b.bind_for_join("desk", "n2", std::nullopt);
  EXPECT_FALSE(other.bound);
  EXPECT_EQ(other.previous, "n1");
  auto moved = b.bind_for_join("desk", "n2", std::string("n1"));
  EXPECT_TRUE(moved.bound);
  EXPECT_EQ(b.bound_node("desk"), "n2");
  // desk belongs to n2 by now, so the condition "still bound to n1" fails and the binding stays as
  // it is.
  EXPECT_EQ(b.rebind_if_bound_to("desk", "n1", std::nullopt), RebindResult::unchanged);
  // A folder in the file's place: every save fails, and the change is undone.
  std::filesystem::remove(d.path() / "caller-ids.json");
  // The child x keeps the folder from being empty, so a plain remove of the path would fail too.
  std::filesystem::create_directories(d.path() / "caller-ids.json" / "x");
  EXPECT_EQ(b.rebind_if_bound_to("desk", "n2", std::string("n3")), RebindResult::save_failed);
  EXPECT_EQ(b.bound_node("desk"), "n2");
  // The expected owner n2 is right here, so the failed save is the only reason for bound being
  // false.
  EXPECT_FALSE(b.bind_for_join("desk", "n4", std::string("n2")).bound);
  EXPECT_EQ(b.bound_node("desk"), "n2");
  std::filesystem::remove_all(d.path() / "caller-ids.json");
  // replace_all folds names as the other calls do, so "Desk." is found as "desk", and it drops an
  // entry whose node is empty.
  b.replace_all({{"Desk.", "n7"}, {"gone", ""}});
  EXPECT_EQ(b.bound_node("desk"), "n7");
  EXPECT_FALSE(b.bound_node("gone"));
}

TEST(Grants, WhatAGrantCovers) {
  using security::GrantKind;
  const auto now = security::SteadyClock::now();
  auto grant = [&](std::string path, GrantKind kind, std::string caller = "dev") {
    // Ten minutes ahead of now keeps expiry out of the table; the expired grant is tested on its
    // own below.
    return security::TransferGrant{std::move(caller), path, kind, now + std::chrono::minutes(10)};
  };
  struct Case {
    security::TransferGrant grant;
    GrantSubject subject;
    bool covered;
  };
  // A read grant covers reads at any depth but no writes, and it compares whole path parts, so
  // /work does not reach /workshop. A folder grant adds writes of files directly inside, a tree
  // grant adds writes at every depth. None of them covers an agent session or another caller.
  const std::vector<Case> cases = {
      {grant(kObserveMarker, GrantKind::read), {GrantKindOf::read, kObserveMarker}, true},
      {grant("/work", GrantKind::read), {GrantKindOf::read, "/work/sub/x.txt"}, true},
      {grant("/work", GrantKind::read), {GrantKindOf::file_written, "/work/x.txt"}, false},
      {grant("/work", GrantKind::read), {GrantKindOf::read, "/workshop/x.txt"}, false},
      {grant("/work", GrantKind::folder), {GrantKindOf::file_written, "/work/b.txt"}, true},
      {grant("/work", GrantKind::folder), {GrantKindOf::file_written, "/work/sub/c.txt"}, false},
      {grant("/work", GrantKind::folder), {GrantKindOf::read, "/work/b.txt"}, true},
      {grant("/work", GrantKind::folder), {GrantKindOf::read, "/work"}, true},
      {grant("/work", GrantKind::folder), {GrantKindOf::tree_written, "/work"}, false},
      {grant("/work", GrantKind::tree), {GrantKindOf::file_written, "/work/a/b/c.txt"}, true},
      {grant("/work", GrantKind::tree), {GrantKindOf::tree_written, "/work/a"}, true},
      {grant("/work", GrantKind::tree, "other"), {GrantKindOf::tree_written, "/work/a"}, false},
      {grant("/work", GrantKind::tree), {GrantKindOf::agent_session, "/work"}, false},
      // An upload's chunk is a write of its destination.
      {grant("/work", GrantKind::folder), {GrantKindOf::upload, "/work/b.bin", "0123456789abcdef"}, true},
      {grant("/work", GrantKind::tree), {GrantKindOf::upload, "/work/a/b.bin", "0123456789abcdef"}, true},
      {grant("/work/b.bin", GrantKind::read), {GrantKindOf::upload, "/work/b.bin", "0123456789abcdef"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grants_cover({c.grant}, c.subject, "dev", now), c.covered)
        << c.grant.path << " kind " << int(c.grant.kind) << " subject " << c.subject.value;
  }
  auto expired = grant("/work", GrantKind::tree);
  // Expiry exactly at now already counts as expired, so a grant holds only while now is before it.
  expired.expires = now;
  EXPECT_FALSE(grants_cover({expired}, {GrantKindOf::tree_written, "/work/a"}, "dev", now));
}

TEST(Grants, WhatAnApprovalLeavesAndTheSentence) {
  auto left = grant_left_by({GrantKindOf::file_written, "/work/a.txt"});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->path, "/work");
  EXPECT_EQ(left->kind, security::GrantKind::folder);
  // A relative name has no absolute folder to grant, so nothing is left behind.
  EXPECT_FALSE(grant_left_by({GrantKindOf::file_written, "a.txt"}));
  EXPECT_FALSE(grant_left_by({GrantKindOf::agent_session, "s1"}));
  auto after_chunk = grant_left_by({GrantKindOf::upload, "/work/a.bin", "0123456789abcdef"});
  ASSERT_TRUE(after_chunk);
  EXPECT_EQ(after_chunk->path, "/work");
  EXPECT_EQ(after_chunk->kind, security::GrantKind::folder);
  EXPECT_EQ(describe_grant({GrantKindOf::file_written, "/work/a.txt"}),
            "and further writes into /work (files directly in it, not its subfolders) for 10 minutes");
  EXPECT_EQ(describe_grant({GrantKindOf::tree_written, "/work"}),
            "and further writes into /work and everything below it for 10 minutes");
  EXPECT_EQ(describe_grant({GrantKindOf::read, kObserveMarker}),
            "and the rest of what shows this machine (screen, clipboard, windows, agent conversations, captures, "
            "audit log) for 10 minutes");
  // A plain read gets no sentence; among reads, only the marker for observing the machine has one
  // here.
  EXPECT_FALSE(describe_grant({GrantKindOf::read, "/work"}));
}

}  // namespace
}  // namespace j8::daemon::approvals
