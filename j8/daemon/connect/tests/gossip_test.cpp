// Roster gossip between two member computers, each with its own account
// client and held roster, over a dial transport that hands the request to
// the other side's receiving half; and the gossip route's refusals.
#include "j8/daemon/connect/gossip.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/device_records/device.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/connect/refresh.hpp"
#include "base/http/server.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/tests/roster_fixture.hpp"

namespace j8::daemon::connect {
namespace {

namespace json = boost::json;
namespace j8json = j8::json;
namespace fsys = std::filesystem;
using z8uze::testing::RosterFixture;

// Each member keeps its files in a directory of its own, removed with everything in it when the
// member goes. The name joins the process id and a counter, so two members of one test, or two
// test processes running at once, do not share state: the first is j8-gossip-<pid>-0, the next
// ends in -1.
struct Dir {
  fsys::path path;
  Dir() {
    static std::atomic<int> n{0};
    path = fsys::temp_directory_path() / ("j8-gossip-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fsys::create_directories(path);
    // This replaces whatever the umask left, so group and others have no access.
    fsys::permissions(path, fsys::perms::owner_all);
  }
  ~Dir() { fsys::remove_all(path); }
};

// The account's device lists at any epoch, signed by the root.
struct AccountLists {
  RosterFixture f;
  // The order counts: the revocation test picks the laptop as member 1 of the fixture.
  AccountLists() {
    f.approve("laptop");
    f.approve("study");
  }
  // Built from the fixture on every call, so a list taken before a revocation still shows the
  // device approved and one taken after shows it revoked. The epoch is not set here; it comes with
  // the statement.
  json::value list() const {
    device_records::DeviceList l;
    l.account = f.account;
    l.root = f.root_id();
    l.devices = f.devices();
    return j8json::to_value(l);
  }
  // Signs a hash over the id and status of every device as the fixture stands now. It therefore
  // matches a list() taken in the same state, and the same list can be signed at any epoch a test
  // asks for. The default time, in milliseconds, falls in November 2023, which the freshness test
  // relies on.
  device_records::RosterStatement statement(std::uint64_t epoch, std::int64_t ts = 1'700'000'000'000) const {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& d : f.devices()) entries.emplace_back(d.id, d.status);
    auto hash = z8uze::roster_list_hash(entries);
    auto s = z8uze::sign_roster_statement(f.root_keys().identity(), epoch, *hash, ts);
    EXPECT_TRUE(s);
    return *s;
  }
};

// One member computer: its account client (root pinned) and held roster.
struct Member {
  // Declared first so that it is destroyed last, after the client and the held roster that were
  // opened on paths inside it.
  Dir dir;
  std::shared_ptr<z8uze::Client> client;
  std::shared_ptr<HeldRoster> held;

  // Only the test that downloads a list passes a server address; the others keep the default, as
  // their gossip goes through a transport in memory.
  explicit Member(const AccountLists& a, std::string name, std::string server = "http://127.0.0.1:9") {
    client = z8uze::Client::open_with_vault(dir.path / z8uze::kStateFileName, server, name, nullptr);
    device_records::Session s;
    s.account_id = a.f.account;
    s.access_token = "at";
    // The expiry is in seconds since the epoch, an hour ahead, so the token does not run out
    // during a test.
    s.access_exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
    s.refresh_token = "rt";
    s.device_status = "approved";
    client->store_session(s, a.f.root_id(), client->device_id());
    // Every member of one AccountLists pins the same root, the one whose key signs the statements,
    // so what one member holds can be verified by another.
    client->pin_root(a.f.root_id());
    // The null second argument means that no home account is supplied, so this member gets its
    // lists from others and signs none itself.
    held = std::make_shared<HeldRoster>(std::make_shared<direct::OwnerDeviceListCache>(dir.path), nullptr);
  }
  // Goes through accept, with the checks a real list meets, so list and statement must come from
  // the same fixture state. The refusal text is read only when the assertion fails. A failed
  // ASSERT leaves this helper, not the calling test.
  void hold(const AccountLists& a, std::uint64_t epoch) {
    auto r = held->accept(*client, a.list(), a.statement(epoch));
    ASSERT_TRUE(std::holds_alternative<Accepted>(r)) << std::get<std::string>(r);
  }
};

// Hands each request to the peer's receiving half, as its route would.
class ToPeer final : public DialTransport {
 public:
  // The peer is kept by reference and must outlive the transport.
  explicit ToPeer(Member& peer) : peer_(peer) {}
  // The RosterPeer argument is ignored: the request goes to the member given at construction,
  // whatever id the test puts in the peer. Path and body are recorded before the status is looked
  // at, so a refused request is counted too.
  boost::asio::awaitable<http::Response> forward(http::Request& request, const RosterPeer&, std::string path) override {
    paths.push_back(path);
    std::string body(co_await request.read_body(kGossipBodyLimit));
    bodies.push_back(json::parse(body));
    // Any other status answers at once with an empty body, and the receiver's held roster is never
    // touched.
    if (answer_status != 200) co_return http::Response::text(answer_status, "");
    auto answer = peer_.held->receive_gossip(*peer_.client, body);
    co_return http::Response::json(200, answer);
  }
  std::vector<std::string> paths;
  std::vector<json::value> bodies;
  unsigned answer_status = 200;

 private:
  Member& peer_;
};

template <class T>
T run(boost::asio::awaitable<T> a) {
  // Each call has a runtime of its own and blocks until the coroutine ends, so plain test bodies
  // can use the result directly.
  async::Runtime rt;
  return rt.block_on(std::move(a));
}

TEST(RosterGossip, TheOlderSideCatchesUpWhicheverSideStarts) {
  // The sender first posts its statement alone. With epochs 3 and 5 the answer brings the list, so
  // one request is enough and the sender learns something. With 5 and 3 the answer asks for the
  // list, which takes a second request, and the sender learns nothing. With 4 and 4 it ends after
  // the first answer.
  struct Case {
    const char* name;
    std::uint64_t sender_epoch, receiver_epoch;
    bool sender_learns;
    std::size_t requests;
  };
  const Case cases[] = {
      {"the sender is behind: the answer carries the list", 3, 5, true, 1},
      {"the sender is ahead: the receiver wants its list", 5, 3, false, 2},
      {"both alike: nothing moves", 4, 4, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountLists a;
    Member sender(a, "desk"), receiver(a, "laptop");
    sender.hold(a, c.sender_epoch);
    receiver.hold(a, c.receiver_epoch);
    ToPeer transport(receiver);
    RosterPeer peer{"peer-id", "laptop", "linux", {}};
    // Taken after hold, so the later comparison sees only a change made by the gossip itself.
    auto before = sender.held->changed().generation();
    auto outcome = run(gossip_with_peer(*sender.held, *sender.client, transport, peer));
    ASSERT_TRUE(std::holds_alternative<bool>(outcome)) << std::get<std::string>(outcome);
    EXPECT_EQ(std::get<bool>(outcome), c.sender_learns);
    EXPECT_EQ(sender.held->changed().generation() != before, c.sender_learns);
    const auto newest = std::max(c.sender_epoch, c.receiver_epoch);
    EXPECT_EQ(sender.held->epoch(), newest);
    EXPECT_EQ(receiver.held->epoch(), newest);
    // An ASSERT, because the lines below index into the recorded requests.
    ASSERT_EQ(transport.paths.size(), c.requests);
    EXPECT_EQ(transport.paths[0], "/v1/direct/gossip");
    EXPECT_EQ(transport.bodies[0].as_object().size(), 1u) << "the first request carries only the statement";
    if (c.requests == 2) {
      EXPECT_TRUE(transport.bodies[1].as_object().contains("list"));
    }
  }
}

TEST(RosterGossip, AListThatDoesNotVerifyIsNeverTaken) {
  AccountLists a;
  Member sender(a, "desk"), receiver(a, "laptop");
  sender.hold(a, 3);
  receiver.hold(a, 5);
  // The receiver's list is changed after it was signed.
  auto forged = a.list();
  // Dropping a device leaves the signed hash describing the full list, so statement and list no
  // longer agree.
  forged.as_object()["devices"].as_array().pop_back();
  auto held = receiver.held->cache().held();
  held.list = forged;
  // Put straight into the cache, since accept would refuse this list. The statement beside it is
  // still the genuine one of epoch 5, so the receiver offers the list to a sender at epoch 3.
  receiver.held->cache().adopt(held);
  ToPeer transport(receiver);
  RosterPeer peer{"peer-id", "laptop", "linux", {}};
  auto outcome = run(gossip_with_peer(*sender.held, *sender.client, transport, peer));
  ASSERT_TRUE(std::holds_alternative<bool>(outcome));
  // A refused list is not reported as a failed request: the outcome is false, nothing learned,
  // rather than an error text.
  EXPECT_FALSE(std::get<bool>(outcome));
  EXPECT_EQ(sender.held->epoch(), 3u);
  // The same refusal when the list is offered directly.
  auto r = sender.held->accept(*sender.client, forged, a.statement(5));
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "the device list does not match the signed statement");
}

TEST(RosterGossip, TheReceivingSideAnswersAsItStoodWhenTheRequestCameIn) {
  AccountLists a;
  Member member(a, "laptop");
  member.hold(a, 5);
  auto statement = [&](std::uint64_t epoch) { return device_records::roster_statement_value(a.statement(epoch)); };
  // The last two fields describe the answer: whether it carries the member's list, and whether it
  // asks for the sender's.
  struct Case {
    const char* name;
    std::string body;
    bool has_list, want;
  };
  const Case cases[] = {
      {"a sender behind gets the list", json::serialize(json::object{{"statement", statement(3)}}), true, false},
      {"a sender ahead is asked for its list", json::serialize(json::object{{"statement", statement(7)}}), false,
       true},
      {"a sender ahead that sent a null list is not asked again",
       json::serialize(json::object{{"statement", statement(7)}, {"list", nullptr}}), false, false},
      {"a statement that is not one counts as epoch 0", R"({"statement":42})", true, false},
  };
  // The cases can share one member because none of them brings a usable list, so it stays at epoch
  // 5 throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = member.held->receive_gossip(*member.client, c.body);
    EXPECT_EQ(answer.at("statement").at("epoch"), 5);
    EXPECT_EQ(answer.at("ingested"), false);
    EXPECT_EQ(answer.contains("list"), c.has_list);
    EXPECT_EQ(answer.at("want"), c.want);
  }
  // A body that cannot be parsed gives an error object instead of an exception.
  EXPECT_EQ(json::value(member.held->receive_gossip(*member.client, "not json")),
            json::parse(R"({"error":"bad_request"})"));
  // A newer list in the body is taken; the answer still shows the old state.
  auto answer = member.held->receive_gossip(
      *member.client, json::serialize(json::object{{"statement", statement(8)}, {"list", a.list()}}));
  // The answer reports epoch 5 although the member stands at 8 once the call returns, and it asks
  // for nothing because the list came in the same body.
  EXPECT_EQ(answer.at("statement").at("epoch"), 5);
  EXPECT_EQ(answer.at("ingested"), true);
  EXPECT_EQ(answer.at("want"), false);
  EXPECT_EQ(member.held->epoch(), 8u);
}

TEST(RosterGossip, ThePeerRequestReportsWhyItFailed) {
  AccountLists a;
  Member sender(a, "desk"), receiver(a, "study");
  sender.hold(a, 3);
  ToPeer transport(receiver);
  transport.answer_status = 403;
  RosterPeer peer{"peer-id", "study", "linux", {}};
  auto outcome = run(gossip_with_peer(*sender.held, *sender.client, transport, peer));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "study answered 403 Forbidden");

  // This member never calls hold, so it has no statement to send. The count below stays at 1, the
  // request refused above.
  Member empty(a, "empty");
  auto nothing = run(gossip_with_peer(*empty.held, *empty.client, transport, peer));
  ASSERT_TRUE(std::holds_alternative<std::string>(nothing));
  EXPECT_EQ(transport.paths.size(), 1u) << "nothing is sent without a list of one's own";
}

TEST(RosterGossip, TheRouteAdmitsOnlyDevicesOfTheAccountOverAStream) {
  AccountLists a;
  Member member(a, "laptop");
  member.hold(a, 5);
  auto roster = std::make_shared<AccountRoster>();
  roster->set_self_id("self-id");
  roster->replace({RosterPeer{"desk-id", "desk", "linux", {}}}, AccountRoster::Clock::now());
  bool killed = false;
  GossipRoute route;
  route.kill_switch_engaged = [&] { return killed; };
  route.held = member.held;
  route.roster = [roster] { return roster; };
  // The route reads this variable by reference at each call, so the loop can take the account away
  // for one case and put it back for the next.
  std::shared_ptr<z8uze::Client> client = member.client;
  route.open_client = [&client] { return client; };

  auto device = [](std::string id, state::CallerVia via) {
    auto c = state::Caller::account_device(id, "desk");
    c.via = via;
    return c;
  };
  // Starts as the device the roster knows, then has its key and its way in replaced by those of a
  // local caller.
  auto local = device("desk-id", state::CallerVia::connect);
  local.key = state::TailnetNode{"node"};
  local.via = state::CallerVia::local;
  // Valid JSON with no usable statement, enough for a 200, so the refusals that use it come from
  // the caller, the kill switch or the missing account and not from the body.
  const std::string small = json::serialize(json::object{{"statement", nullptr}});
  struct Case {
    const char* name;
    state::Caller caller;
    bool kill;
    std::string body;
    bool set_up;
    unsigned status;
    const char* error;
  };
  // The two size cases mark the limit, 48 times 1024 bytes. 49152 spaces are read in full and then
  // fail as JSON, which is a 200 with an error object; 49153 are refused with 413.
  const Case cases[] = {
      {"a device of the account over a stream", device("desk-id", state::CallerVia::direct), false, small, true, 200,
       nullptr},
      {"this machine's own id", device("self-id", state::CallerVia::connect), false, small, true, 403, "forbidden"},
      {"a device outside the roster", device("stranger", state::CallerVia::connect), false, small, true, 403,
       "forbidden"},
      {"a caller on this machine", local, false, small, true, 403, "forbidden"},
      {"the kill switch", device("desk-id", state::CallerVia::connect), true, small, true, 423, "locked"},
      {"a body of 49152 bytes is read", device("desk-id", state::CallerVia::connect), false,
       std::string(49'152, ' '), true, 200, "bad_request"},
      {"one byte more is too large", device("desk-id", state::CallerVia::connect), false, std::string(49'153, ' '),
       true, 413, "too_large"},
      {"no account on this computer", device("desk-id", state::CallerVia::connect), false, small, false, 503,
       "not_set_up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    killed = c.kill;
    client = c.set_up ? member.client : nullptr;
    http::Request request;
    request.method = http::Method::post;
    request.method_name = "POST";
    request.target = "/v1/direct/gossip";
    request.set_body(c.body);
    auto response = run(serve_gossip(route, c.caller, request));
    EXPECT_EQ(response.status, c.status);
    auto body = json::parse(response.body);
    if (c.error) {
      EXPECT_EQ(body.at("error"), c.error) << response.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(response.headers.get("cache-control").value_or(""), "no-store");
    }
  }
}

TEST(HeldRoster, AnOlderListPinsItsRevocationsSoTheDeviceDoesNotComeBack) {
  AccountLists a;
  const std::string laptop = a.f.member(1).device.id;
  // Lists signed while the laptop was still approved, among them a newer
  // one a peer may keep gossiping.
  const auto approved_list = a.list();
  // Must be signed before the revocation below. Signed later, its hash would cover the laptop as
  // revoked and would not match approved_list.
  const auto approved_later = a.statement(9);
  Member member(a, "desk");
  member.hold(a, 5);
  a.f.revoke(1, 0);
  // Tells whether the client still counts the laptop among the devices after applying what it has
  // pinned.
  auto trusts_laptop = [&](const json::value& list) {
    auto adopted = member.client->adopt_roster(device_records::read_device_list(list), false);
    return std::any_of(adopted.devices.begin(), adopted.devices.end(),
                       [&](const auto& d) { return d.id == laptop; });
  };
  // The baseline: the fixture's revocation has not reached this client yet, so the old list still
  // makes the laptop trusted.
  ASSERT_TRUE(trusts_laptop(approved_list));

  // A peer gossips the revocation in a list older than the held one: not
  // taken, but its revocation is pinned and the waiters wake, once.
  const auto older = json::serialize(
      json::object{{"statement", device_records::roster_statement_value(a.statement(4))}, {"list", a.list()}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto before = member.held->changed().generation();
    auto answer = member.held->receive_gossip(*member.client, older);
    EXPECT_EQ(answer.at("ingested"), false);
    EXPECT_EQ(member.held->epoch(), 5u);
    EXPECT_TRUE(member.client->state().pins.revoked.contains(laptop));
    // The first round pins a new revocation and moves the generation by 1; the second brings
    // nothing new, so a peer repeating itself wakes nobody.
    EXPECT_EQ(member.held->changed().generation() - before, round == 0 ? 1u : 0u);
  }
  // A list that still shows the laptop approved no longer makes it trusted.
  auto r = member.held->accept(*member.client, approved_list, approved_later);
  // Epoch 9 is newer than 5 and its hash matches, so the list is accepted; the pin alone keeps the
  // laptop out.
  ASSERT_TRUE(std::holds_alternative<Accepted>(r)) << std::get<std::string>(r);
  EXPECT_FALSE(trusts_laptop(approved_list));
}

// The device list a member downloads counts as refreshed when the owner's
// computer last vouched for it, not when the member's shim answered.
TEST(HeldRoster, TheDownloadedListIsAsFreshAsTheOwnersLastWord) {
  AccountLists a;
  async::Runtime rt;
  http::Server server(rt.executor(), [&a](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(200, a.list());
  });
  // Port 0 lets the system choose a free one, which the member's server address needs, so
  // listening comes before the member is built.
  const auto port = server.listen("127.0.0.1", 0);
  async::spawn(rt.executor(), server.run());
  Member member(a, "desk", "http://127.0.0.1:" + std::to_string(port));
  member.hold(a, 5);  // signed in 2023; the owner has not answered since
  RefreshClock held_clock = [&] { return member.held->clock(); };
  // A new roster for each call, so staleness depends on this one download and the clock given. The
  // limit is seven days, far less than the age of a 2023 signature.
  auto refreshed = [&](const RefreshClock& clock) {
    AccountRoster roster;
    roster.set_max_age(std::chrono::hours(24 * 7));
    fetch_device_list(*member.client, roster, clock);
    return !roster.is_stale();
  };
  EXPECT_TRUE(refreshed({})) << "without the held clock, any answer counts as new";
  EXPECT_FALSE(refreshed(held_clock));
  // The owner's computer answers the member's shim, which shares the record.
  member.held->note_home_contact(*member.client, "");
  EXPECT_TRUE(refreshed(held_clock));
  server.stop();
}

}  // namespace
}  // namespace j8::daemon::connect
