/*
 * Checks the sentences shown to a person who is asked to approve a request. One half covers
 * describe_security_change, which tells what a change to the machine's security will do and gives
 * nothing when there is nothing to ask; the other covers describe_route_request, which words other
 * requests and may add a longer detail. Both are run from tables of route, path and body against
 * exact text. Facts about the machine come through callbacks in SecurityChangeSources, which
 * machine_state fills with fixed answers. Two further tests walk the whole route table, so that a
 * newly added route cannot go without its sentence.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include <boost/json.hpp>

#include "j8/daemon/approvals/change_descriptions.hpp"
#include "j8/daemon/approvals/request_descriptions.hpp"

namespace j8::daemon::approvals {
namespace {

// Throws on an unknown name, so a misspelt or renamed route fails with its name in the message
// instead of a null pointer being followed.
const http::RouteEntry& row(std::string_view name) {
  const http::RouteEntry* e = http::route_by_name(name);
  if (!e) throw std::logic_error("no route " + std::string(name));
  return *e;
}

namespace json = boost::json;

constexpr std::string_view kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32
// The fingerprint expected for kKey. machine_state lists it as a known approver too, so the adding
// and the removing cases speak of the same key.
constexpr std::string_view kKeyFingerprint = "ae216c2ef5247a37";

// Keeps "no body" apart from an empty JSON body, since the two can lead to different sentences.
// Text that is not JSON throws here, so every body in the tables has to parse, even one that
// stands for an invalid change.
std::optional<json::value> parsed(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  return json::parse(*body);
}

// A machine with fixed answers. Each callback knows a few entries and says "not found" for the
// rest, so the tables can reach both the full sentence and its fallback.
SecurityChangeSources machine_state(bool engaged) {
  SecurityChangeSources s;
  s.kind = MachineKind::pc;
  // engaged is captured by value, because the callback outlives this function.
  s.kill_engaged = [engaged] { return engaged; };
  s.current_policy = [] { return security::Policy::defaults(); };
  s.approver_keys = [] {
    std::vector<security::ApproverKeyInfo> keys(2);
    keys[0].fingerprint = std::string(kKeyFingerprint);
    // The spaces and double quotes are there on purpose: the sentence has to trim the label and
    // turn its quotes into single ones. The second key has an empty label and leads to the wording
    // without a name.
    keys[0].label = " Work \"laptop\" ";
    keys[1].fingerprint = "1111111111111111";
    keys[1].label = "";
    return keys;
  };
  s.pending_approval = [](const std::string& id) -> std::optional<PendingApproval> {
    if (id != "0123456789ab") return std::nullopt;
    PendingApproval p;
    p.id = id;
    p.caller = "phone";
    p.scope = records::Scope::files;
    // The spaces and the final dots must be gone when this text is put into a longer sentence;
    // "read /etc/hosts" is what remains.
    p.summary = " read /etc/hosts... ";
    return p;
  };
  // The last field says whether the account holds an API key. claude-local does not and k1 does,
  // which decides whether a new server address needs a sentence. k1 also has no label and a tool
  // without a name of its own, so it is called just "an account".
  s.agent_account = [](const std::string& id) -> std::optional<AgentAccountFacts> {
    if (id == "claude-local") return AgentAccountFacts{"claude", "This machine's own login", false};
    if (id == "k1") return AgentAccountFacts{"any", "", true};
    return std::nullopt;
  };
  return s;
}

struct ChangeCase {
  std::string route;
  std::string path;
  std::optional<std::string> body;
  // Empty means that no sentence may come back, which is itself a result being checked.
  std::optional<std::string> expected;
  // Whether the request comes from this machine itself; approving a waiting request has a sentence
  // only then.
  bool local = false;
  // The requester's name. The default differs from the caller "phone" in the policies only in
  // case, and still counts as the same one.
  std::string label = "Phone";
};

void expect_changes(const SecurityChangeSources& s, const std::vector<ChangeCase>& cases) {
  for (const auto& c : cases) {
    auto body = parsed(c.body);
    // A missing body is passed as a null pointer. Otherwise the pointer leads to the local value,
    // which lives until the end of this round of the loop.
    auto got = describe_security_change(s, {c.label, c.local}, row(c.route), c.path, body ? &*body : nullptr);
    EXPECT_EQ(got, c.expected) << c.route << " " << c.path << " " << c.body.value_or("<no body>");
  }
}

const std::string kKillOff =
    "turn off the kill switch on this PC, so commands, mouse and keyboard control, file changes and AI agents work "
    "again";
const std::string kPolicyInvalid = "change J8's access settings on this PC (the change is not valid and will be refused)";

// Only the boolean true leaves the switch on. A missing body, false and the string "true" all
// count as turning it off and get the sentence. A policy body that is missing, not an object, has
// a timeout of 0 or an unknown mode gets one fixed sentence saying it will be refused.
TEST(SecurityChange, KillSwitchAndPolicy) {
  // A valid policy is described by its difference from the current one, here the defaults: 300
  // seconds against 120. The same caller entry reads "itself" for the remote requester Phone and
  // "phone" for a local caller, even when the local label is phone.
  expect_changes(machine_state(true),
                 {
                     {"kill", "/v1/kill", R"({"engaged":true})", std::nullopt},
                     {"kill", "/v1/kill", R"({"engaged":false})", kKillOff},
                     {"kill", "/v1/kill", std::nullopt, kKillOff},
                     {"kill", "/v1/kill", R"({"engaged":"true"})", kKillOff},
                     {"policy_put", "/v1/policy", std::nullopt, kPolicyInvalid},
                     {"policy_put", "/v1/policy", R"({"approval_timeout_s":0})", kPolicyInvalid},
                     {"policy_put", "/v1/policy", R"([])", kPolicyInvalid},
                     {"policy_put", "/v1/policy", R"({"default":{"run":"sometimes"}})", kPolicyInvalid},
                     {"policy_put", "/v1/policy", R"({"approval_timeout_s":300})",
                      "make approval requests wait 300 seconds for an answer instead of 120", true},
                     // The requester sees its own entry as "itself"; this machine's caller is no requester.
                     {"policy_put", "/v1/policy", R"({"callers":{"phone":{"files":"allow"}}})",
                      "allow itself to read files on this PC without asking"},
                     {"policy_put", "/v1/policy", R"({"callers":{"phone":{"files":"allow"}}})",
                      "allow phone to read files on this PC without asking", true, "phone"},
                 });
  // With the switch already off, turning it off changes nothing, so there is no sentence, with or
  // without a body.
  expect_changes(machine_state(false), {
                                           {"kill", "/v1/kill", R"({"engaged":false})", std::nullopt},
                                           {"kill", "/v1/kill", std::nullopt, std::nullopt},
                                       });
}

// Adding a key shows its fingerprint, "?" when the body has no key text, and "invalid" when the
// text cannot be decoded. The label is trimmed and cut to 64 characters with three dots after it;
// a blank one becomes "an unnamed device".
TEST(SecurityChange, ApproverKeys) {
  const std::string fp(kKeyFingerprint);
  // Removal looks the fingerprint up exactly as written in the path, so the upper-case form of a
  // known key is not found and is shown as it came. A known key with an empty label gets the same
  // wording as an unknown one. A 70-character value is cut to 64.
  expect_changes(
      machine_state(false),
      {
          {"approvers_add", "/v1/approvers", R"({"pubkey":" )" + std::string(kKey) + R"( ","label":"Work \"laptop\""})",
           "trust \"Work 'laptop'\" to approve requests for this PC (key " + fp + ")"},
          {"approvers_add", "/v1/approvers", R"({"pubkey":")" + std::string(kKey) + R"(","label":"   "})",
           "trust an unnamed device to approve requests for this PC (key " + fp + ")"},
          {"approvers_add", "/v1/approvers", R"({"label":"tablet"})",
           "trust \"tablet\" to approve requests for this PC (key ?)"},
          {"approvers_add", "/v1/approvers", R"({"pubkey":7})",
           "trust an unnamed device to approve requests for this PC (key ?)"},
          {"approvers_add", "/v1/approvers", std::nullopt,
           "trust an unnamed device to approve requests for this PC (key ?)"},
          {"approvers_add", "/v1/approvers", R"({"pubkey":"not base64!","label":")" + std::string(70, 'L') + R"("})",
           "trust \"" + std::string(64, 'L') + "...\" to approve requests for this PC (key invalid)"},
          {"approvers_remove", "/v1/approvers/" + fp, std::nullopt,
           "stop trusting \"Work 'laptop'\" to approve requests for this PC (key " + fp + ")"},
          {"approvers_remove", "/v1/approvers/1111111111111111", std::nullopt,
           "stop trusting the approver key 1111111111111111 for this PC"},
          {"approvers_remove", "/v1/approvers/AE216C2EF5247A37", std::nullopt,
           "stop trusting the approver key AE216C2EF5247A37 for this PC"},
          {"approvers_remove", "/v1/approvers/" + std::string(70, 'f'), std::nullopt,
           "stop trusting the approver key " + std::string(64, 'f') + "... for this PC"},
      });
}

// Only a local request whose decision is exactly "approve" has a sentence: deny, "Approve", no
// body and a remote caller give none. The lasting permission is added only when remember is the
// boolean true, so "yes" leaves it out.
TEST(SecurityChange, ApprovalFromThisMachine) {
  const std::string approve = R"({"decision":"approve"})";
  // The permission named after "from now on" comes from the scope of the waiting request, files,
  // and goes to its caller, phone. An id that is not waiting is shown itself, cut from 40 to 32
  // characters.
  expect_changes(machine_state(false),
                 {
                     {"approvals_decide", "/v1/approvals/0123456789ab", approve,
                      "approve phone's request on this PC: read /etc/hosts", true},
                     {"approvals_decide", "/v1/approvals/0123456789ab", R"({"decision":"approve","remember":true})",
                      "approve phone's request on this PC: read /etc/hosts, and from now on allow phone to read "
                      "files on this PC without asking",
                      true},
                     {"approvals_decide", "/v1/approvals/0123456789ab", R"({"decision":"approve","remember":"yes"})",
                      "approve phone's request on this PC: read /etc/hosts", true},
                     {"approvals_decide", "/v1/approvals/0123456789ab", R"({"decision":"deny"})", std::nullopt, true},
                     {"approvals_decide", "/v1/approvals/0123456789ab", R"({"decision":"Approve"})", std::nullopt,
                      true},
                     {"approvals_decide", "/v1/approvals/0123456789ab", approve, std::nullopt, false},
                     {"approvals_decide", "/v1/approvals/0123456789ab", std::nullopt, std::nullopt, true},
                     {"approvals_decide", "/v1/approvals/" + std::string(40, 'a'), approve,
                      "approve the request " + std::string(32, 'a') + "... on this PC", true},
                 });
}

// The stripping ends at the first other character: "run ls. . .." loses its last two dots and
// keeps the space before them and the dots further in. The caller is cut from 130 to 128
// characters.
TEST(SecurityChange, LocalApprovalText) {
  // Every full stop at the end goes, one after the other; a long caller is cut.
  EXPECT_EQ(describe_local_approval(MachineKind::mac, std::string(130, 'c'), "run ls. . ..", http::Scope::run, false),
            "approve " + std::string(128, 'c') + "...'s request on this Mac: run ls. . ");
  // A summary made of dots alone is left empty, and the sentence then ends after its colon and
  // space.
  EXPECT_EQ(describe_local_approval(MachineKind::mac, "desk", "...", http::Scope::admin, false),
            "approve desk's request on this Mac: ");
}

// Account sentences are built from two places: sharing and editing look the account up on this
// machine, while importing has only the request to go by and therefore names the sender as
// something "the request says".
TEST(SecurityChange, Accounts) {
  // Ten characters over the limit of 40 for a provider name, so the import sentence has to cut it.
  const std::string provider50(50, 'p');
  // Sharing names the account by tool and label, and says when its API key goes along. An unknown
  // id is shown in its place, cut to 40 characters, and the device to 64. An explicit null as
  // base_url means the provider's own server, while a body without base_url gives no sentence. On
  // import, an empty api_key is not mentioned, a blank from_device becomes "another device", and
  // the tool name must be in lower case to be recognised.
  expect_changes(
      machine_state(false),
      {
          {"accounts_share", "/v1/accounts/claude-local/share", R"({"device":"  desk  "})",
           "copy the Claude account \"This machine's own login\" from this PC to desk"},
          {"accounts_share", "/v1/accounts/k1/share", R"({"device":"x"})",
           "copy an account, with its API key, from this PC to x"},
          {"accounts_share", "/v1/accounts/nope/share", std::nullopt, "copy the account nope from this PC to "},
          // Only a key-holding account's new server asks the person.
          {"accounts_patch", "/v1/accounts/k1", R"({"base_url":"https://x.example"})",
           "send the API key of an account to \"https://x.example\" from now on"},
          {"accounts_patch", "/v1/accounts/k1", R"({"base_url":null})",
           "send the API key of an account to the provider's own server from now on"},
          {"accounts_patch", "/v1/accounts/k1", R"({"label":"x"})", std::nullopt},
          {"accounts_patch", "/v1/accounts/claude-local", R"({"base_url":"https://x.example"})", std::nullopt},
          {"accounts_patch", "/v1/accounts/nope", R"({"base_url":"https://x.example"})", std::nullopt},
          {"accounts_share", "/v1/accounts/" + std::string(45, 'i') + "/share",
           R"({"device":")" + std::string(70, 'd') + R"("})",
           "copy the account " + std::string(40, 'i') + "... from this PC to " + std::string(64, 'd') + "..."},
          {"accounts_import", "/v1/accounts/import",
           R"({"account":{"tool":"codex","label":" my \"key\" ","provider":")" + provider50 +
               R"(","base_url":"https://x","base_url_env":"  ","key_env":"OPENAI"},"api_key":"sk","from_device":"phone"})",
           "save the Codex account \"my 'key'\" (" + std::string(40, 'p') +
               "..., server https://x, key in OPENAI) and its API key in this PC's Credential Manager (the request "
               "says it comes from phone)"},
          {"accounts_import", "/v1/accounts/import", R"({"account":{"tool":"gemini"},"api_key":""})",
           "save a Gemini account in this PC's Credential Manager (the request says it comes from another device)"},
          {"accounts_import", "/v1/accounts/import", R"({"account":{"tool":"Claude","label":"x"},"from_device":" "})",
           "save the account \"x\" in this PC's Credential Manager (the request says it comes from another device)"},
          {"accounts_import", "/v1/accounts/import", std::nullopt,
           "save an account in this PC's Credential Manager (the request says it comes from another device)"},
          {"accounts_create", "/v1/accounts", R"({"tool":"claude"})", std::nullopt},
      });
}

TEST(SecurityChange, Workspaces) {
  // machine_state sets no callback for workspaces, so the id docs in the path is not taken as a
  // name and each existing workspace is called unknown.
  const std::string w = "an unknown workspace";
  const std::string k = "this PC's Credential Manager";
  // expected stays empty here and is filled in by the loop below, so that the list of actions
  // needs just a body and a text.
  auto keys = [](std::string action) {
    return ChangeCase{"fs_keys", "/v1/fs/workspaces/docs/keys", action, std::nullopt};
  };
  // For fs_create it is the presence of join that counts, not its value: null already makes it a
  // join. The backend has to be an object with a type; the plain string "s3" falls back to "a
  // storage folder". Name and folder are trimmed and their double quotes become single ones.
  // fs_fork and info are no security changes and give nothing.
  std::vector<ChangeCase> cases = {
      {"fs_gc", "/v1/fs/workspaces/docs/gc", std::nullopt,
       "delete the J8 FS data of " + w + " that nothing has used for 7 days"},
      {"fs_forget", "/v1/fs/workspaces/docs", std::nullopt,
       "remove the J8 FS workspace " + w +
           " and its encryption key from this PC (without a recovery key its stored copy can no longer be opened)"},
      {"fs_backend", "/v1/fs/workspaces/docs/backend", R"({"type":"s3"})",
       "replace the storage credentials of the J8 FS workspace " + w + " in " + k},
      {"fs_recovery", "/v1/fs/workspaces/docs/recovery", std::nullopt,
       "show a recovery key that can open the whole J8 FS workspace " + w + " on another device"},
      {"fs_create", "/v1/fs/workspaces",
       R"({"name":" my \"docs\" ","folder":" C:\\a \"b\" ","backend":{"type":"s3"}})",
       "create the J8 FS workspace \"my 'docs'\" and save its encryption key in " + k +
           "; the folder \"C:\\a 'b'\" will be copied, encrypted, to a cloud bucket"},
      {"fs_create", "/v1/fs/workspaces", R"({"join":null,"backend":"s3"})",
       "join the J8 FS workspace " + w + " and save its encryption key in " + k +
           "; the folder \"\" will be copied, encrypted, to a storage folder"},
      {"fs_create", "/v1/fs/workspaces", std::nullopt,
       "create the J8 FS workspace " + w + " and save its encryption key in " + k +
           "; the folder \"\" will be copied, encrypted, to a storage folder"},
      {"fs_fork", "/v1/fs/workspaces/docs/fork", R"({"dst":"b"})", std::nullopt},
      {"info", "/v1/info", std::nullopt, std::nullopt},
  };
  // Each known action has its own sentence. An unknown one, such as "Reseal" with a capital
  // letter, and a missing one still get a general sentence, so no key change goes through without
  // words.
  const std::vector<std::pair<std::string, std::string>> actions = {
      {R"({"action":"reseal"})", "re-encrypt the stored data of the J8 FS workspace " + w + " with its newest key"},
      {R"({"action":"drop_old"})",
       "permanently forget the old encryption keys of the J8 FS workspace " + w + " on this PC"},
      {R"({"action":"new_epoch"})", "change the encryption key of the J8 FS workspace " + w + " on this PC"},
      {R"({"action":"device_key"})", "replace the key in " + k + " that protects every J8 FS workspace key on this PC"},
      {R"({"action":"Reseal"})", "change keys of the J8 FS workspace " + w + " on this PC"},
      {R"({})", "change keys of the J8 FS workspace " + w + " on this PC"},
  };
  for (const auto& [body, text] : actions) {
    auto c = keys(body);
    c.expected = text;
    cases.push_back(c);
  }
  expect_changes(machine_state(false), cases);
}

// The machine word follows the daemon's own platform; a change that would
// make admin requests wait for approval has no preview, so the sentence is
// the general one.
TEST(SecurityChange, MachineWordAndAdminAskPolicy) {
  const std::pair<MachineKind, std::string> words[] = {
      {MachineKind::mac, "this Mac"}, {MachineKind::pc, "this PC"}, {MachineKind::other, "this computer"}};
  // Only the kind differs from round to round; the switch is engaged each time, since otherwise
  // there would be no sentence to compare.
  for (const auto& [kind, word] : words) {
    auto s = machine_state(true);
    s.kind = kind;
    expect_changes(s, {{"kill", "/v1/kill", R"({"engaged":false})",
                        "turn off the kill switch on " + word +
                            ", so commands, mouse and keyboard control, file changes and AI agents work again"}});
  }
  // The result is the same whether "ask" for admin is set as the default or for a single caller.
  expect_changes(machine_state(false),
                 {{"policy_put", "/v1/policy", R"({"default":{"admin":"ask"}})", kPolicyInvalid},
                  {"policy_put", "/v1/policy", R"({"callers":{"phone":{"admin":"ask"}}})", kPolicyInvalid}});
}

TEST(SecurityChange, WithoutSourcesNothingIsAssumed) {
  // The callbacks are left unset, which must be handled like "not known" and not called.
  SecurityChangeSources none;
  none.kind = MachineKind::other;
  json::value approve = json::parse(R"({"decision":"approve"})");
  // The state of the switch is unknown here, so no sentence claims that it is being turned off.
  EXPECT_EQ(describe_security_change(none, {"", true}, row("kill"), "/v1/kill", nullptr), std::nullopt);
  // The request cannot be looked up, so its id takes the place of the caller and the summary. A
  // person is still asked, with less detail.
  EXPECT_EQ(describe_security_change(none, {"", true}, row("approvals_decide"), "/v1/approvals/0123456789ab", &approve),
            "approve the request 0123456789ab on this computer");
  EXPECT_EQ(describe_security_change(none, {"", false}, row("approvers_remove"), "/v1/approvers/ab", nullptr),
            "stop trusting the approver key ab for this computer");
}

// Over the whole table: a request that makes its change (the switch
// turned off, a local approval) has a sentence exactly when its row marks
// it a security change, and the guard then asks for the person's presence.
TEST(SecurityChange, EveryMarkedRowHasItsSentence) {
  // One body serves every row at once: decision is for the approval, engaged for the kill switch
  // and base_url for the account edit. A new marked row that needs another member to take effect
  // has to have it added here.
  const json::value body = json::parse(R"({"decision":"approve","engaged":false,"base_url":"https://x.example"})");
  for (const auto& e : http::route_table()) {
    // An edit asks only for an account that holds a key.
    const bool key_account = e.security_change == http::SecurityChange::account_endpoint;
    // k1 is the account that machine_state gives a key. Other rows get a path whose last part is
    // the id of the waiting request.
    const std::string path = key_account ? "/v1/accounts/k1" : "/v1/x/0123456789ab";
    // The switch must be engaged and the caller local, or the kill switch and the approval would
    // give no sentence although their rows are marked.
    auto sentence = describe_security_change(machine_state(true), {"", true}, e, path, &body);
    // Checked in both directions: a marked row without a sentence fails, and so does a sentence
    // for a row that is not marked.
    EXPECT_EQ(sentence.has_value(), e.security_change != http::SecurityChange::none) << e.name;
    if (sentence) EXPECT_FALSE(sentence->empty()) << e.name;
  }
}

// Over the whole table: a row that names a describer of this layer gets its
// sentence from it, with or without a body; no other row does.
TEST(RequestDescriptions, EveryDescriberRowIsDescribed) {
  using D = http::Describer;
  // The describers for which describe_route_request must return nothing. A describer that is
  // missing here is expected to give a text, so a new one fails the test until it is either
  // implemented or listed.
  const std::set<D> builders_own{D::text, D::run, D::input, D::clipboard_put, D::terminal,
                                 D::code_proxy, D::fs_sync, D::acp_session_prompt};
  const json::value body = json::parse(R"({"prompt":"p","name":"n","client_id":"0123456789"})");
  for (const auto& e : http::route_table()) {
    const bool here = !builders_own.contains(e.description.by);
    // The cast gives both elements the same pointer type; a bare nullptr beside &body would leave
    // the list without one.
    for (const json::value* b : {&body, static_cast<const json::value*>(nullptr)}) {
      // Each row gets the same path and query, whatever its own route looks like, so a describer
      // has to return some text for a path that does not fit it.
      auto got = describe_route_request(e, "/v1/agents/a1/message", "name=x", b);
      EXPECT_EQ(got.has_value(), here) << e.name;
      if (got) EXPECT_FALSE(got->text.empty()) << e.name;
    }
  }
}

TEST(SecurityChange, UnrestrictedAgent) {
  // Without an id the sentence is about starting an agent, with one about a follow-up. The tool
  // must match in lower case: "Codex" and the unknown aider both become "an AI agent" or "the AI
  // agent". The 45-character id is cut to 40.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"claude", std::nullopt,
       "start a Claude agent on this Mac that can run any command and change any file without asking"},
      {"Codex", std::nullopt, "start an AI agent on this Mac that can run any command and change any file without asking"},
      {"codex", "a1",
       "send a follow-up to the Codex agent a1 on this Mac, which can run any command and change any file without "
       "asking"},
      {"aider", std::string(45, '9'),
       "send a follow-up to the AI agent " + std::string(40, '9') +
           "... on this Mac, which can run any command and change any file without asking"},
  };
  for (const auto& [tool, id, text] : cases) EXPECT_EQ(describe_unrestricted_agent(MachineKind::mac, tool, id), text);
}

// ---- request descriptions ----

struct RequestCase {
  std::string route;
  std::string path;
  std::string query;
  std::optional<std::string> body;
  std::string text;
  // The longer text for the full view. Left out of a case, it states that the result must have
  // none, since the comparison is always made.
  std::optional<std::string> detail = std::nullopt;
};

// The ASSERT leaves this function at the first request without a description, so the cases after
// it are not run; a wrong text or detail only marks a failure and goes on.
void expect_requests(const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) {
    auto body = parsed(c.body);
    auto got = describe_route_request(row(c.route), c.path, c.query, body ? &*body : nullptr);
    ASSERT_TRUE(got) << c.route;
    EXPECT_EQ(got->text, c.text) << c.route << " " << c.body.value_or("<no body>");
    EXPECT_EQ(got->detail, c.detail) << c.route << " " << c.body.value_or("<no body>");
  }
}

// Built through the JSON library rather than by joining strings, so line breaks in a prompt are
// escaped properly.
std::string prompt_body(std::string_view prompt) {
  json::object o;
  o["tool"] = "claude";
  o["prompt"] = prompt;
  return json::serialize(o);
}

// The short text shows the prompt's first line, cut when it is long, and the detail carries the
// whole prompt unchanged. A note with the number of lines and characters warns the reader when the
// short text leaves much out.
TEST(RequestDescriptions, AgentStart) {
  // 100 characters but 300 bytes, 3 for each sign. The cut allows 160 bytes and must not split a
  // sign, so it falls back to 53 signs, which are 159 bytes. No note follows, unlike for 161
  // letters x: the count of 100 characters is within 160.
  const std::string euro100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xe2\x82\xac";
    return s;
  }();
  const std::string head = "start a claude agent (permission mode default)";
  const std::string note_tail = " chars; read it in full before approving]";
  // Only the exact mode "bypass" gets its explanation, and a mode that is not a string reads as
  // default. An account takes precedence over an org. fallback_accounts and placement are not
  // shown. "a\r\nb" counts as 2 lines and 4 characters, while a single newline at the end adds
  // neither a line nor a note. Without a tool the gap in the sentence remains, and without a body
  // there is no detail either.
  expect_requests({
      {"agents_start", "/v1/agents", "",
       R"({"tool":"claude","prompt":"fix it","permission_mode":"bypass","cwd":"/src","org":"acme","target_device":"desk","fallback_accounts":["x"],"placement":"y"})",
       "start a claude agent (permission mode bypass = no confirmations at all, in /src, account org acme, "
       "controlling desk): fix it",
       "start a claude agent (permission mode bypass = no confirmations at all, in /src, account org acme, "
       "controlling desk) with this prompt:\nfix it"},
      {"agents_start", "/v1/agents", "", R"({"tool":"codex","permission_mode":"Bypass","account":"a","org":"o"})",
       "start a codex agent (permission mode Bypass, account a): ",
       "start a codex agent (permission mode Bypass, account a) with this prompt:\n"},
      {"agents_start", "/v1/agents", "", R"({"permission_mode":1})", "start a  agent (permission mode default): ",
       "start a  agent (permission mode default) with this prompt:\n"},
      {"agents_start", "/v1/agents", "", prompt_body(std::string(161, 'x')),
       head + ": " + std::string(160, 'x') + "... [prompt: 1 lines, 161" + note_tail,
       head + " with this prompt:\n" + std::string(161, 'x')},
      {"agents_start", "/v1/agents", "", prompt_body(std::string(160, 'x')), head + ": " + std::string(160, 'x'),
       head + " with this prompt:\n" + std::string(160, 'x')},
      {"agents_start", "/v1/agents", "", prompt_body(euro100), head + ": " + euro100.substr(0, 159) + "...",
       head + " with this prompt:\n" + euro100},
      {"agents_start", "/v1/agents", "", prompt_body("a\r\nb"), head + ": a [prompt: 2 lines, 4" + note_tail,
       head + " with this prompt:\na\r\nb"},
      {"agents_start", "/v1/agents", "", prompt_body("a\n"), head + ": a", head + " with this prompt:\na\n"},
      {"agents_start", "/v1/agents", "", std::nullopt, "start an agent"},
  });
}

TEST(RequestDescriptions, AgentMessage) {
  // The agent id is taken from the path, and an empty one becomes "?". A prompt that is not a
  // string is treated like a missing body: a general sentence and no detail. "l1\nl2" has 5
  // characters because the line break counts as one.
  expect_requests({
      {"agent_message", "/v1/agents/ag1/message", "", R"({"prompt":"go on"})",
       "send a follow-up to agent ag1 (it keeps its permission mode): go on",
       "send this follow-up to agent ag1:\ngo on"},
      {"agent_message", "/v1/agents//message", "", R"({"prompt":"l1\nl2"})",
       "send a follow-up to agent ? (it keeps its permission mode): l1 [2 lines, 5 chars; read it in full before "
       "approving]",
       "send this follow-up to agent ?:\nl1\nl2"},
      {"agent_message", "/v1/agents/ag1/message", "", R"({"prompt":5})", "send a follow-up to an agent"},
      {"agent_message", "/v1/agents/ag1/message", "", std::nullopt, "send a follow-up to an agent"},
  });
}

TEST(RequestDescriptions, SessionsWorkspacesAccounts) {
  // Flags count only as the boolean true, so fork 1, j8Tools "yes" and replace "true" are ignored.
  // A resume needs threadId or sessionKey; thread_id is not known, and its fork is then dropped
  // too. In fs_create even join false makes it a join, because the member is present. The API key
  // of an account is not mentioned in either account sentence. An empty base_url is still shown
  // when an account is added but left out on import.
  expect_requests({
      {"acp_session_start", "/v1/acp/sessions", "",
       R"({"provider":"claude code","cwd":"/w","mode":"auto","account":"me","resume":{"threadId":"t"},"fork":true,"j8Tools":true})",
       "start a \"claude code\" agent session (in /w, mode auto, account me, continue an earlier conversation as a "
       "copy, with J8's own tools)"},
      {"acp_session_start", "/v1/acp/sessions", "", R"({"provider":"codex","resume":{"sessionKey":"k"},"fork":1})",
       "start a codex agent session (mode ask, continue a stored session)"},
      {"acp_session_start", "/v1/acp/sessions", "", R"({"resume":{"thread_id":"t"},"fork":true,"j8Tools":"yes"})",
       "start a \"\" agent session (mode ask)"},
      {"acp_session_start", "/v1/acp/sessions", "", std::nullopt, "start an agent session"},
      {"fs_fork", "/v1/fs/workspaces/docs/fork", "", R"({"dst":"feature\nx","path":"/tmp/a b"})",
       "fork J8 FS workspace docs to a new branch \"feature\\nx\" and write its files into a new folder \"/tmp/a b\""},
      {"fs_fork", "/v1/fs/workspaces/" + std::string(70, 'w') + "/fork", "", R"({"dst":"b"})",
       "fork J8 FS workspace " + std::string(64, 'w') + "... to a new branch \"b\" (no files are written)"},
      {"fs_fork", "/v1/fs", "", R"({})", "fork J8 FS workspace ? to a new branch \"\" (no files are written)"},
      {"fs_fork", "/v1/fs/workspaces/docs/fork", "", std::nullopt, "fork an J8 FS workspace"},
      {"fs_restore", "/v1/fs/workspaces/docs/restore", "", R"({"path":"/r","replace":true})",
       "write \"\" of J8 FS workspace docs into the folder /r (swapping out its current contents)"},
      {"fs_restore", "/v1/fs/workspaces/docs/restore", "", R"({"ref":"e\u0301","replace":"true"})",
       "write \"e\\u{301}\" of J8 FS workspace docs into the folder \"\""},
      {"fs_restore", "/v1/fs/workspaces/docs/restore", "", std::nullopt, "restore an J8 FS workspace into a folder"},
      {"fs_create", "/v1/fs/workspaces", "", R"({"join":false,"name":"n","folder":"/f"})",
       "join an existing J8 FS workspace \"n\" syncing the folder /f to ? storage"},
      {"fs_create", "/v1/fs/workspaces", "", R"({"name":"n","folder":"/f","backend":{"type":"s3"}})",
       "create an J8 FS workspace \"n\" syncing the folder /f to s3 storage"},
      {"fs_create", "/v1/fs/workspaces", "", std::nullopt, "create an J8 FS workspace"},
      {"accounts_create", "/v1/accounts", "",
       R"({"tool":"claude","label":"Work","api_key":"sk-secret","base_url":"","provider":"anthropic","org":"o","key_env":7})",
       "add a claude account \"Work\" (provider anthropic, base_url )"},
      {"accounts_create", "/v1/accounts", "", R"({"tool":"codex"})", "add a codex account \"\""},
      {"accounts_create", "/v1/accounts", "", std::nullopt, "add an account"},
      {"accounts_import", "/v1/accounts/import", "",
       R"({"account":{"tool":"codex","label":"L","provider":"openai","base_url":"","key_env":"K","base_url_env":"U","api_key":"sk"},"from_device":"phone"})",
       "store a codex account \"L\" (openai, key_env K, base_url_env U) in this machine's keychain (the request says "
       "it comes from phone)"},
      {"accounts_import", "/v1/accounts/import", "", std::nullopt, "store an account sent from another device"},
      {"accounts_share", "/v1/accounts/a1/share", "", R"({"device":"desk"})", "send an account to desk"},
      {"accounts_share", "/v1/accounts/a1/share", "", std::nullopt, "share an account"},
  });
}

TEST(RequestDescriptions, DevicesAndSettings) {
  // Shared by all pairing sentences, including the one without a body, so the person is told what
  // pairing permits even when the client is not known.
  const std::string pair_tail = " with this machine (it will be able to view and control this screen)";
  // Recording takes whole numbers from 0 up to the largest unsigned 64-bit value; 2.5 and -1 are
  // shown as 0. A pairing id is shown as its first 8 characters in lower case, and is left out
  // when it is too short or holds something other than hex digits, like the g in "abcdefg1". For
  // unpairing the name comes from the query, where + means a space, and an empty name differs from
  // a missing one. Changed settings are listed by field name in the order sent, without their
  // values.
  expect_requests({
      {"voice_session_create", "/v1/voice/session", "", R"({"mode":"duplex","bitrate":1})",
       "open a voice session (duplex): LISTEN to everything this machine plays and play their microphone into it"},
      {"voice_session_create", "/v1/voice/session", "", R"({"mode":"speaker"})",
       "open a voice session (speaker): LISTEN to everything this machine plays"},
      {"voice_session_create", "/v1/voice/session", "", R"({"mode":"mic"})",
       "open a voice session (mic): play their microphone into this machine's virtual microphone"},
      {"voice_session_create", "/v1/voice/session", "", R"({"mode":"Mic"})",
       "open a voice session (Mic): open a voice session"},
      {"voice_session_create", "/v1/voice/session", "", R"({})", "open a voice session (): open a voice session"},
      {"voice_session_create", "/v1/voice/session", "", std::nullopt, "open a voice session"},
      {"record", "/v1/record", "", R"({"seconds":30})", "record the screen for 30 s"},
      {"record", "/v1/record", "", R"({"seconds":2.5})", "record the screen for 0 s"},
      {"record", "/v1/record", "", R"({"seconds":-1})", "record the screen for 0 s"},
      {"record", "/v1/record", "", R"({"seconds":18446744073709551615})",
       "record the screen for 18446744073709551615 s"},
      {"record", "/v1/record", "", std::nullopt, "record the screen"},
      {"awake_put", "/v1/awake", "", R"({"enabled":true})", "turn stay-awake on"},
      {"awake_put", "/v1/awake", "", R"({"enabled":"true"})", "turn stay-awake off"},
      {"awake_put", "/v1/awake", "", std::nullopt, "change stay-awake"},
      {"stream_pair", "/v1/stream/pair", "", R"({"client_id":"ABCDEF0123","name":"TV","pin":"1234"})",
       "pair the stream client \"TV\" [id abcdef01]" + pair_tail},
      {"stream_pair", "/v1/stream/pair", "", R"({"client_id":"0123456789"})",
       "pair a stream client [id 01234567]" + pair_tail},
      {"stream_pair", "/v1/stream/pair", "", R"({"client_id":"abcdefg1"})", "pair a stream client" + pair_tail},
      {"stream_pair", "/v1/stream/pair", "", R"({"client_id":"abc","name":"a\"b"})",
       "pair the stream client \"a\\\"b\"" + pair_tail},
      {"stream_pair", "/v1/stream/pair", "", std::nullopt, "pair a stream client" + pair_tail},
      {"stream_unpair", "/v1/stream/clients/u1", "name=living+room",
       std::nullopt, "remove the paired stream client \"living room\" from this machine"},
      {"stream_unpair", "/v1/stream/clients/u1", "&&name=", std::nullopt,
       "remove the paired stream client \"\" from this machine"},
      {"stream_unpair", "/v1/stream/clients/u1", "x=1", std::nullopt,
       "remove a paired stream client from this machine"},
      {"import_settings_put", "/v1/import/settings", "", R"({"b":1,"a b":{"x":2}})",
       "change which agent conversations this machine indexes (fields: b, \"a b\")"},
      {"import_settings_put", "/v1/import/settings", "", R"([1])",
       "change which agent conversations this machine indexes (fields: )"},
      {"import_settings_put", "/v1/import/settings", "", std::nullopt,
       "change which agent conversations this machine indexes"},
  });
  // These rows have no sentence in this function, and it says so with an empty result instead of a
  // general text.
  for (std::string_view route : {"input", "info", "run", "files_get", "approvers_add"}) {
    EXPECT_EQ(describe_route_request(row(route), "/v1/x", "name=a", nullptr), std::nullopt) << route;
  }
}

TEST(RequestDescriptions, Readers) {
  // The first of two equal names wins, and a name without = has an empty value. Names are decoded
  // before they are compared, so x%3D matches "x=". An incomplete escape such as %2 stays as
  // written, and a byte that is not valid UTF-8 becomes the replacement character.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> queries = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a&b=", "a", ""},
      {"x%3D=1", "x=", "1"},
      {"n=%e2%82%ac%2", "n", "\xe2\x82\xac%2"},
      {"n=%ff", "n", "\xef\xbf\xbd"},
      {"", "a", std::nullopt},
      {"ab=1", "a", std::nullopt},
  };
  for (const auto& [q, name, want] : queries) EXPECT_EQ(query_param(q, name), want) << q;
  json::value body = json::parse(R"({"prompt":"p","n":1,"z":null})");
  // Only a JSON string counts as text. A number, null and a missing body all give no value, so
  // callers need just one check.
  EXPECT_EQ(text_member(&body, "prompt"), "p");
  EXPECT_EQ(text_member(&body, "n"), std::nullopt);
  EXPECT_EQ(text_member(&body, "z"), std::nullopt);
  EXPECT_EQ(text_member(nullptr, "prompt"), std::nullopt);
  // Counts code points, not bytes: the text takes 11 bytes, with 2 for the accented letter and 4
  // for the emoji, but has 7 characters.
  EXPECT_EQ(char_count("h\xc3\xa9llo \xf0\x9f\x98\x80"), 7u);
}

}  // namespace
}  // namespace j8::daemon::approvals
