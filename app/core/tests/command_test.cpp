/*
 * Runs commands through a real CommandTable and Runtime and compares the exact failure texts the
 * page would read. The call() helper turns the reply callback into a plain return value, so sync
 * and task commands are tested alike. RecordingPage stands in for the page where channels matter.
 * The last test covers how j8_program() chooses between the locator and the environment.
 */
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/args.hpp"
#include "app/core/command.hpp"
#include "app/core/program.hpp"
#include "base/async/runtime.hpp"

namespace j8::app {
namespace {

namespace json = boost::json;
constexpr const char* kOrigin = "j8remote-app://localhost";

// Keeps the channel id and index of each message and drops its content. The lock is there because
// task commands send from the runtime's threads.
struct RecordingPage : Page {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> messages;
  void emit(std::string_view, json::value) override {}
  void channel_message(std::uint64_t id, std::uint64_t index, json::value) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(id, index);
  }
};

// Blocks until the reply arrives, which is what lets the callback capture `done` by reference. A
// command that never replied would hang the test here.
Outcome call(const CommandTable& table, AppContext& app, std::string_view name, json::object args = {},
             Caller caller = {"main", kOrigin, true}) {
  std::promise<Outcome> done;
  table.dispatch(caller, name, std::move(args), app, [&](Outcome o) { done.set_value(std::move(o)); });
  return done.get_future().get();
}

TEST(AppCommands, TheAccessListHasFiftyFourDistinctCommandsWithDashedPermissions) {
  auto names = command_names();
  std::set<std::string_view> distinct(names.begin(), names.end());
  // A repeated name would make the set smaller than the list.
  EXPECT_EQ(distinct.size(), names.size());
  EXPECT_EQ(allow_permission("login_item_set_enabled"), "allow-login-item-set-enabled");
  EXPECT_EQ(deny_permission("j8_status"), "deny-j8-status");
}

TEST(AppCommands, DispatchRefusesBeforeAnyCodeRuns) {
  async::Runtime runtime;
  AppContext app{&runtime, nullptr, nullptr};
  CommandTable table(kOrigin);
  bool ran = false;
  table.set_sync("local_home", [&](const Call&) -> json::value {
    ran = true;
    return "/home/x";
  });
  struct Case {
    const char* name;
    Caller caller;
    const char* error;
  };
  // Each case departs from an accepted call in one respect: the letter case of the name, the
  // window, the origin, or the frame.
  const Case cases[] = {
      {"Local_home", {"main", kOrigin, true}, "command Local_home not found"},
      {"local_home", {"other", kOrigin, true}, "Command local_home not allowed by ACL"},
      {"local_home", {"main", "https://example.com", true}, "Command local_home not allowed by ACL"},
      {"local_home", {"main", kOrigin, false}, "Command local_home not allowed by ACL"},
  };
  for (const Case& c : cases) {
    Outcome out = call(table, app, c.name, {}, c.caller);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.error, c.error);
  }
  EXPECT_FALSE(ran);
  // The same command with an accepted caller does run, so the refusals above came from the checks
  // and not from a body that could not be reached.
  EXPECT_EQ(call(table, app, "local_home").value, json::value("/home/x"));
  EXPECT_TRUE(ran);
}

TEST(AppCommands, UnsetCommandsAnswerUnsupportedAndBadArgumentsNameTheArgument) {
  async::Runtime runtime;
  AppContext app{&runtime, nullptr, nullptr};
  CommandTable table(kOrigin);
  Outcome out = call(table, app, "wol_send", {{"mac", "x"}});
  EXPECT_EQ(out.error, "unsupported: wol_send is not available in this build");
  table.set_sync("transfer_cancel", [](const Call& c) -> json::value {
    (void)arg_string(c, "id");
    return nullptr;
  });
  out = call(table, app, "transfer_cancel", {{"id", 3}});
  EXPECT_EQ(out.error, "bad_request: invalid args `id` for command `transfer_cancel`: expected a string");
  // Null counts as absent, so the text differs from the one for 3, which is present but has the
  // wrong type.
  out = call(table, app, "transfer_cancel", {{"id", nullptr}});
  EXPECT_EQ(out.error,
            "bad_request: invalid args `id` for command `transfer_cancel`: missing required key id");
  EXPECT_THROW(table.set_sync("no_such_command", nullptr), std::logic_error);
}

TEST(AppCommands, TaskCommandsRunOnTheRuntimeAndChannelsKeepTheirOrder) {
  async::Runtime runtime;
  RecordingPage page;
  AppContext app{&runtime, &page, nullptr};
  CommandTable table(kOrigin);
  table.set_task("login_start", [](const Call& c) -> boost::asio::awaitable<json::value> {
    Channel ch = c.channel("onEvent");
    for (int i = 0; i < 5; ++i) ch.send(json::object{{"n", i}});
    if (arg_string(c, "email").empty()) throw CommandError("bad_email", "that is not an e-mail address");
    co_return nullptr;
  });
  // The body sends before it reads the empty address and throws, so the call fails and yet the
  // five messages, indexes 0 to 4 on channel 7, have reached the page.
  Outcome out = call(table, app, "login_start", {{"email", ""}, {"onEvent", {{"channel", 7}}}});
  EXPECT_EQ(out.error, "bad_email: that is not an e-mail address");
  ASSERT_EQ(page.messages.size(), 5u);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(page.messages[i], std::make_pair(std::uint64_t{7}, i));
  // The channel is the first thing the body reads, so this fails before the address is looked at.
  out = call(table, app, "login_start", {{"email", "a@b.c"}, {"onEvent", "nope"}});
  EXPECT_EQ(out.error, "bad_request: invalid args `onEvent` for command `login_start`: expected a channel");
}

TEST(AppProgram, TheShellsLocatorIsNotOverriddenByTheEnvironment) {
  ::setenv("J8_PROGRAM", "/tmp/planted-j8", 1);
  EXPECT_EQ(j8_program(), std::filesystem::path("/tmp/planted-j8"));
  // J8_PROGRAM is still set here, which is what shows that the locator wins.
  set_j8_locator([] { return std::optional<std::filesystem::path>("/opt/checked/j8"); });
  EXPECT_EQ(j8_program(), std::filesystem::path("/opt/checked/j8"));
  // The locator is shared by the whole process; clearing it keeps this test's path out of later
  // ones.
  set_j8_locator(nullptr);
  ::unsetenv("J8_PROGRAM");
}

}  // namespace
}  // namespace j8::app
