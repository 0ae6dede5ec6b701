// A request that crosses the home network and waits there for a person:
// the owner's computer asks before a member's write, the member's `j8 cp`
// or curl waits through its own daemon's dial endpoint. An approval that
// comes after 50 s (longer than a device used to be given to answer) still
// lets the copy finish; a caller that gives up has its request withdrawn
// on the owner's computer, audited 499 "ask:cancelled", and never run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/home_network.hpp"

namespace {

using namespace j8::e2e::home;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ApprovalWaitE2E : public JoinedHomeNetworkTest {
 protected:
  ApprovalWaitE2E() : JoinedHomeNetworkTest("apwait") {}

  // The owner reads for the member and asks before it writes.
  void member_writes_ask() {
    for (std::vector<std::string> rule : {std::vector<std::string>{"files", "allow"}, {"files_write", "ask"}}) {
      auto set = owner_->j8({"policy", "set", rule[0], rule[1], "--caller", "laptop"});
      ASSERT_EQ(set.status.code, 0) << set.out << set.err;
    }
    ASSERT_EQ(member_->dial_until("owner", "/v1/info", "200").status, "200") << member_->log();
  }

  // The ids of the owner's waiting approvals.
  std::vector<std::string> pending() {
    auto list = owner_->api("GET", "/v1/approvals");
    if (list.status != "200") return {};
    std::vector<std::string> ids;
    std::istringstream lines(jq(list.body, ".[].id"));
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    return ids;
  }

  // The owner's audit records for `endpoint`: "decision,status".
  std::vector<std::string> owner_records(const std::string& endpoint) {
    std::vector<std::string> out;
    std::istringstream lines(slurp(owner_->data() / "audit.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      if (jq(line, ".endpoint") != endpoint || jq(line, ".caller_node") != device_node(member_id_)) continue;
      out.push_back(jq(line, "[.decision, .status] | @csv"));
    }
    return out;
  }
};

TEST_F(ApprovalWaitE2E, AnApprovalAfterFiftySecondsStillFinishesTheCopy) {
  two_computers();
  if (HasFatalFailure()) return;
  member_writes_ask();
  if (HasFatalFailure()) return;
  const fs::path member_home = root_ / "member" / "home";
  const fs::path owner_in = root_ / "owner" / "home" / "in";
  fs::create_directories(member_home);
  fs::create_directories(owner_in);
  std::string content;
  for (int i = 0; i < 300 * 1024; ++i) content += static_cast<char>('a' + (i * 7 + i / 1024) % 26);
  std::ofstream(member_home / "notes.bin", std::ios::binary) << content;

  // The person: the first request waits 50 s for an answer, any later one
  // (a chunk or the finish, where the start left no grant) is approved at
  // once.
  std::atomic<bool> done{false};
  std::atomic<long> first_wait_s{-1};
  std::thread person([&] {
    std::set<std::string> answered;
    std::optional<Clock::time_point> first_seen;
    while (!done) {
      for (const auto& id : pending()) {
        if (answered.count(id)) continue;
        if (answered.empty()) {
          if (!first_seen) first_seen = Clock::now();
          if (Clock::now() - *first_seen < 50s) continue;
          first_wait_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *first_seen).count();
        }
        owner_->api("POST", "/v1/approvals/" + id, R"({"decision":"approve"})");
        answered.insert(id);
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  auto cp = member_->j8({"cp", (member_home / "notes.bin").string(), "owner:" + (owner_in / "notes.bin").string()});
  done = true;
  person.join();

  EXPECT_EQ(cp.status.code, 0) << cp.out << cp.err << member_->log() << owner_->log();
  EXPECT_EQ(cp.err.find("stopped answering"), std::string::npos) << cp.err;
  // Meanwhile the terminal said what it waits for.
  EXPECT_NE(cp.err.find("waiting for owner to answer: it may be waiting for a person there to approve this"),
            std::string::npos)
      << cp.err;
  EXPECT_GE(first_wait_s.load(), 50);
  EXPECT_TRUE(slurp(owner_in / "notes.bin") == content) << "the copy on the owner's computer differs";
  // The copy went on with the request that waited: it was not given up
  // and sent again.
  EXPECT_EQ(owner_records("/v1/files/upload"), std::vector<std::string>{R"("ask:approved",200)"});
}

TEST_F(ApprovalWaitE2E, ACallerThatGivesUpIsWithdrawnAndNeverRuns) {
  two_computers();
  if (HasFatalFailure()) return;
  member_writes_ask();
  if (HasFatalFailure()) return;
  const fs::path owner_in = root_ / "owner" / "home" / "in";
  fs::create_directories(owner_in);

  // curl gives up after 6 s, long before anyone answers.
  const std::string path = "/v1/files/put?path=" + (owner_in / "gave-up.txt").string();
  std::string curl_status;
  std::thread caller([&] {
    curl_status = member_ns_->exec({"curl", "-s", "-m", "6", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                                    "--data-binary", "written only if approved",
                                    "http://127.0.0.1:" + std::string(kDial) + "/v1/connect/dial/owner" + path})
                      .out;
  });
  std::vector<std::string> waiting;
  for (int i = 0; i < 50 && waiting.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    waiting = pending();
  }
  caller.join();
  EXPECT_EQ(curl_status, "000");
  ASSERT_EQ(waiting.size(), 1u) << owner_->log();

  std::vector<std::string> records;
  for (int i = 0; i < 60 && records.empty(); ++i) {
    std::this_thread::sleep_for(500ms);
    records = owner_records("/v1/files/put");
  }
  EXPECT_EQ(records, std::vector<std::string>{R"("ask:cancelled",499)"}) << owner_->log();
  EXPECT_TRUE(pending().empty());
  // A person who approves it now is told it no longer waits.
  auto late = owner_->api("POST", "/v1/approvals/" + waiting[0], R"({"decision":"approve"})");
  EXPECT_EQ(late.status, "404") << late.body;
  // Nothing was written, and nothing is left to approve.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(owner_in / "gave-up.txt"));
  for (const auto& e : fs::directory_iterator(owner_in)) ADD_FAILURE() << "left behind: " << e.path();
  EXPECT_EQ(owner_records("/v1/files/put"), std::vector<std::string>{R"("ask:cancelled",499)"});
}

}  // namespace
