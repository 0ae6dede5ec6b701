/*
 * Checks how the account commands turn typed text and JSON answers into a device id, a printed
 * text or a secret. The answers are literals parsed here, and expected texts are compared whole,
 * so a change of wording or padding has to be made here too. A pipe takes the place of stdin, and
 * errors are compared by their message. The last test runs two separate private-address functions
 * over one table.
 */
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "j8/commands/account_commands.hpp"
#include "j8/commands/account_input.hpp"
#include "remote/net/z8uze/join_codes.hpp"
#include "remote/shared/j8-connect/lan_addresses.hpp"

namespace j8::commands {
namespace {

namespace bj = boost::json;

// The two laptops differ in name only by case and share the first four characters of their ids, so
// a name and an id prefix can both be ambiguous. The last name holds a real BEL character once
// parsed.
std::vector<bj::value> devices() {
  auto v = bj::parse(R"([
    {"id":"AAAAself","name":"Desk","is_self":true},
    {"id":"BBBBlaptop1","name":"Laptop"},
    {"id":"BBBBlaptop2","name":"laptop"},
    {"id":"CCCCphone","name":"bad\u0007name"}])");
  return {v.as_array().begin(), v.as_array().end()};
}

// Blanks around the query are dropped and names match whatever their case. An id prefix matches
// too, but not a short one: "CCCC" finds CCCCphone while "CCC" finds nothing. A match on this
// computer itself is refused.
TEST(RemoveDevice, ChoosesOrExplains) {
  struct Case {
    std::string typed, id, error;
  } cases[] = {
      {"CCCCphone", "CCCCphone", ""},
      {"  BAD\u0007NAME ", "CCCCphone", ""},
      {"CCCC", "CCCCphone", ""},
      {"CCC", "", "no computer called \"CCC\" in your account (see `j8 account devices`)"},
      {"LAPTOP", "", "\"LAPTOP\" matches 2 computers; use the full id from `j8 account devices`"},
      {"BBBB", "", "\"BBBB\" matches 2 computers; use the full id from `j8 account devices`"},
      {"desk", "", "that is this computer: use `j8 account signout` instead"},
      {"AAAAself", "", "that is this computer: use `j8 account signout` instead"},
      {"  ", "", "name the computer to remove (see `j8 account devices`)"},
      {"x\u0001y", "", "no computer called \"x\\u{1}y\" in your account (see `j8 account devices`)"},
  };
  auto list = devices();
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(account_remove_device(list, c.typed), c.id) << c.typed;
    } else {
      try {
        account_remove_device(list, c.typed);
        // Without this, a call that returns an id where an error is due would pass unnoticed.
        ADD_FAILURE() << c.typed;
      } catch (const j8::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(StatusText, SignedOutAndPending) {
  EXPECT_EQ(account_status_text(bj::parse(R"({"signed_in":false,"mode":"cloud"})")),
            "Not signed in to an J8 account.\nServer     \n");
  EXPECT_EQ(account_status_text(bj::parse(R"({"signed_in":false,"mode":"direct","can_init":true})")),
            "Not in an J8 account (Z8 Idadar, home network only).\nOn your Mac run `j8 direct init`; on any other "
            "computer run `j8 account join` with the code from \"Add computer\".\n");
  auto pending = account_status_text(bj::parse(
      R"({"signed_in":true,"mode":"direct","role":"member","account_id":"A","device_name":"pc","device_id":"D",
          "fingerprint":"F","server":"S","keys":"file","device_status":"pending","join_check":"AB12"})"));
  EXPECT_EQ(pending,
            "Mode       direct (this computer is a member; the Mac decides who joins)\nAccount    A\nThis computer  pc "
            "(D)\nFingerprint    F\nServer         S\nKeys           file, state file mode 0600\nStatus         "
            "pending: approve this computer from your other computer\nCheck code     AB12   (type it on the other "
            "computer when it asks to approve this one)\n");
}

// Name and system are padded to 24 and 8 columns but not cut, so the 30-character name pushes its
// row to the right. Pending outranks a false "trusted": V waits for approval, while Z, already
// approved, is marked as not verified.
TEST(DevicesText, TagsAndPadding) {
  auto text = account_devices_text(bj::parse(
      R"({"devices":[{"id":"X","name":"me","os":"linux","status":"approved","is_self":true,"is_owner":true},
                     {"id":"Y","name":"a-name-of-thirty-characters-xx","status":"pending"},
                     {"id":"Z","name":"forged","os":"linux","status":"approved","trusted":false},
                     {"id":"W","name":"fine","os":"linux","status":"approved","trusted":true},
                     {"id":"V","name":"waits","os":"linux","status":"pending","trusted":false}]})"));
  EXPECT_EQ(text,
            "me                       linux    X  this computer, owner\n"
            "a-name-of-thirty-characters-xx -        Y  waiting for approval\n"
            "forged                   linux    Z  NOT VERIFIED: J8 does not connect to it\n"
            "fine                     linux    W  \n"
            "waits                    linux    V  waiting for approval\n");
}

// The first line of a pipe, as the secret readers take it.
std::string code_from(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The whole input goes in before anyone reads, so a case must fit in the pipe's buffer or this
  // write blocks. Closing the write end next gives the reader end of file, which the empty case
  // needs.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  try {
    auto out = read_code_from_stdin(fds[0]);
    ::close(fds[0]);
    return out;
  } catch (const j8::Error& e) {
    ::close(fds[0]);
    return std::string("error: ") + e.what();
  }
}

// Spaces, hyphens and a carriage return are dropped, and text after the first line is ignored.
// Full-width digits are refused, so digits must be ASCII. A blank line is a malformed code, but no
// input at all has its own message.
TEST(EmailCode, Forms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"123 456\n", "123456"},
      {"123-456\r\nsecond", "123456"},
      {R"({"code":"654321"})", "654321"},
      {"12345\n", "error: the code is 6 digits"},
      {"1234567\n", "error: the code is 6 digits"},
      {"{\"other\":1}\n", "error: the code is 6 digits"},
      {"\uff11\uff12\uff13\uff14\uff15\uff16\n", "error: the code is 6 digits"},
      {"\n", "error: the code is 6 digits"},
      {"", "error: no code was provided on stdin"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_from(c.in), c.out) << c.in;
}

TEST(Secrets, EmptyValuesAreRefusedWithoutArguments) {
  try {
    read_owner_bootstrap(std::string("   "), false);
    ADD_FAILURE();
  } catch (const j8::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "no owner bootstrap secret: set J8_OWNER_BOOTSTRAP, or use --bootstrap-stdin and type it. It is never "
              "accepted as an argument");
  }
  EXPECT_EQ(read_join_code(std::string(" j8j2.abc \n"), false), "j8j2.abc");
  EXPECT_THROW(read_join_code(std::nullopt, false), j8::Error);
}

// The three private blocks and their borders, for the home-network join
// line and for discovery alike: the two tests of an address agree.
TEST(PrivateIpv4, TheThreeBlocksAndTheirBorders) {
  const struct {
    std::array<std::uint8_t, 4> ip;
    bool is_private;
  } cases[] = {
      {{10, 0, 0, 0}, true},        {{10, 255, 255, 255}, true},   {{11, 0, 0, 1}, false},
      {{9, 255, 255, 255}, false},  {{172, 16, 0, 0}, true},       {{172, 31, 255, 255}, true},
      {{172, 15, 255, 255}, false}, {{172, 32, 0, 0}, false},      {{192, 168, 0, 0}, true},
      {{192, 168, 255, 255}, true}, {{192, 167, 255, 255}, false}, {{192, 169, 0, 0}, false},
      {{127, 0, 0, 1}, false},      {{169, 254, 1, 1}, false},     {{100, 64, 0, 1}, false},
      {{0, 0, 0, 0}, false},        {{255, 255, 255, 255}, false},
  };
  for (const auto& c : cases) {
    const std::uint32_t v = (std::uint32_t(c.ip[0]) << 24) | (std::uint32_t(c.ip[1]) << 16) |
                            (std::uint32_t(c.ip[2]) << 8) | c.ip[3];
    const std::string text = std::to_string(c.ip[0]) + "." + std::to_string(c.ip[1]) + "." +
                             std::to_string(c.ip[2]) + "." + std::to_string(c.ip[3]);
    EXPECT_EQ(z8uze::is_private_ipv4(c.ip), c.is_private) << text;
    EXPECT_EQ(j8::connect::is_private_ipv4(v), c.is_private) << text;
  }
}

}  // namespace
}  // namespace j8::commands
