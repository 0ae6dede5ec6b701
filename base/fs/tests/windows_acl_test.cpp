/*
 * Builds SIDs and access lists byte by byte and checks the texts and reasons that the windows_acl
 * functions return for them. entry and object_entry lay out single entries, access_list joins them
 * behind a header, and with_size and with_count then overwrite one header field to make it
 * disagree with the bytes. The decision table runs each case through check_access_list for the
 * same account and compares the exact reason text, so rewording a reason means changing the table
 * too.
 */
#include "base/fs/windows_acl.hpp"

#include <gtest/gtest.h>

namespace win = j8::fs::windows;
using win::Sid;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A text that does not parse is recorded as a failure and yields an empty Sid, so the calling test
// runs on instead of dereferencing an empty optional.
Sid sid(const char* text) {
  auto s = win::sid_from_string(text);
  EXPECT_TRUE(s) << text;
  return s.value_or(Sid{});
}

// Overwrites two bytes that must already exist, low byte first: 44 becomes 2C 00. It does not grow
// the vector, unlike append32.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}

void append32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// An entry: type, flags, size, rights, then the SID (type 0, 1, 9 ...).
Bytes entry(std::uint8_t type, std::uint32_t rights, const Sid& s) {
  // The size field starts as zero and is patched below once the SID is in, because the length
  // depends on the SID. One with five sub-authorities takes 28 bytes, so the entry is 4 + 4 + 28 =
  // 36.
  Bytes b{type, 0, 0, 0};
  append32(b, rights);
  b.insert(b.end(), s.begin(), s.end());
  put16(b, 2, std::uint16_t(b.size()));
  return b;
}

// An object entry (types 5, 11): rights, object flags, GUIDs, then the SID.
Bytes object_entry(std::uint8_t type, std::uint32_t rights, std::uint32_t object_flags, const Sid& s) {
  Bytes b{type, 0, 0, 0};
  append32(b, rights);
  append32(b, object_flags);
  // Each flag bit puts one 16-byte GUID before the SID, which therefore starts at 12, 28 or 44.
  // The filler values do not matter, since the checker skips over GUIDs without comparing them.
  if (object_flags & 1) b.insert(b.end(), 16, 0xAA);
  if (object_flags & 2) b.insert(b.end(), 16, 0xBB);
  b.insert(b.end(), s.begin(), s.end());
  put16(b, 2, std::uint16_t(b.size()));
  return b;
}

// The size and count fields are computed from the entries given, so the header is consistent even
// when an entry is malformed. An empty vector gives a bare 8-byte header with a count of 0.
Bytes access_list(std::vector<Bytes> entries, std::uint8_t revision = 2) {
  Bytes b{revision, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  put16(b, 2, std::uint16_t(b.size()));
  put16(b, 4, std::uint16_t(entries.size()));
  return b;
}

// Changes what the header claims, not how many bytes there are. The list is taken by value, so the
// caller's copy stays as it was.
Bytes with_size(Bytes b, std::uint16_t size) {
  put16(b, 2, size);
  return b;
}

Bytes with_count(Bytes b, std::uint16_t count) {
  put16(b, 4, count);
  return b;
}

// Shares the bits 0x000D0156 with write_rights_mask, so granting it to another account is refused.
constexpr std::uint32_t full_access = 0x001F01FF;
// Has no bit in common with write_rights_mask, which is why the case where Users may read passes.
constexpr std::uint32_t read_execute = 0x001200A9;
constexpr std::uint32_t generic_write = 0x40000000;
constexpr std::uint32_t generic_all = 0x10000000;
constexpr std::uint32_t delete_right = 0x00010000;

TEST(WindowsAcl, SidText) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  // The authority is stored high byte first and each sub-authority low byte first: 544 is 0x220
  // and becomes 20 02 00 00. The pair 4294967295 and 4294967296 sits on either side of the 32-bit
  // limit, and the longest text has 16 sub-authorities, one too many.
  const Case cases[] = {
      {"S-1-5-18", Bytes{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"S-1-5-32-544", Bytes{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}},
      {"S-1-1-0", Bytes{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"S-1-0x123456789ABC-1", Bytes{1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 0, 0, 0}},
      {"S-1-5-4294967295", Bytes{1, 1, 0, 0, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"S-1-5-4294967296", std::nullopt},
      {"S-2-5-18", std::nullopt},
      {"S-1-5", std::nullopt},
      {"S-1-5-", std::nullopt},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", std::nullopt},
      {"X-1-5-18", std::nullopt},
      {"S-1-5-18x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::sid_from_string(c.text), c.bytes) << c.text;
    // Decimal texts must survive the round trip unchanged. The hexadecimal authority is left out
    // here and has its own check after the loop.
    if (c.bytes && std::string_view(c.text).find("0x") == std::string_view::npos)
      EXPECT_EQ(win::sid_to_string(*c.bytes), c.text);
  }
  EXPECT_EQ(win::sid_to_string(Bytes{1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 0, 0, 0}),
            "S-1-0x123456789ABC-1");
}

TEST(WindowsAcl, AccessListDecisions) {
  const Sid me = sid("S-1-5-21-1111-2222-3333-1001");
  const Sid other = sid("S-1-5-21-1111-2222-3333-1002");
  const Sid users = sid("S-1-5-32-545");
  const Sid system = sid("S-1-5-18");
  const Sid admins = sid("S-1-5-32-544");
  // The well-formed 36-byte entry that most cases start from, so that the one thing a case varies
  // explains its result.
  const Bytes mine = entry(0, full_access, me);
  const std::string writable = "other accounts may write to it";

  // In a plain entry the SID starts at byte 8, so byte 8 is its revision and byte 9 its count of
  // sub-authorities.
  Bytes bad_revision_sid = entry(0, full_access, me);
  bad_revision_sid[8] = 2;
  Bytes zero_count_sid = entry(0, full_access, me);
  zero_count_sid[9] = 0;
  Bytes sixteen_count_sid = entry(0, full_access, me);
  sixteen_count_sid[9] = 16;
  // A count of 6 asks for 8 + 24 = 32 bytes from offset 8, which ends at 40 in an entry of 36.
  Bytes sid_runs_past = entry(0, full_access, me);
  sid_runs_past[9] = 6;  // five sub-authorities given
  // Exactly 8 bytes: the rights are complete, but the SID would start where the entry ends.
  Bytes only_rights = {0, 0, 8, 0, 0xFF, 0x01, 0x1F, 0x00};
  Bytes short_rights = {0, 0, 6, 0, 0xFF, 0x01};
  // Long enough for the rights but two bytes short of complete object flags, so it passes the
  // 8-byte check and fails the 12-byte one.
  Bytes short_object = {5, 0, 10, 0, 0xFF, 0x01, 0x1F, 0x00, 0, 0};
  Bytes object_guids_fill_entry = object_entry(5, full_access, 3, me);
  // Cuts the SID off behind both GUIDs, leaving 12 + 32 = 44 bytes. The size field is then
  // rewritten to match, otherwise the wrong size would be reported first.
  object_guids_fill_entry.resize(12 + 32);
  put16(object_guids_fill_entry, 2, 44);

  struct Case {
    const char* name;
    std::optional<Sid> owner;
    std::optional<Bytes> list;
    std::optional<std::string> reason;
  };
  // The order of the checks shows in the results: a size of 5 counts as a short header and 7 as a
  // wrong size, and a size of 0 is reported before the revision is looked at.
  const Case cases[] = {
      // Owners.
      {"owned by this account, one full entry", me, access_list({mine}), std::nullopt},
      {"owned by LocalSystem", system, access_list({mine}), std::nullopt},
      {"owned by Administrators", admins, access_list({mine}), std::nullopt},
      {"owned by another account", other, access_list({mine}), "it belongs to another account"},
      {"no owner", std::nullopt, access_list({mine}), "it belongs to another account"},
      // The list itself.
      {"no access list", me, std::nullopt, "it has no access list (everyone may change it)"},
      {"size field 0", me, with_size(access_list({mine}), 0), "its access list is empty"},
      {"revision 4", me, access_list({mine}, 4), std::nullopt},
      {"revision 3", me, access_list({mine}, 3), "its access list has an unknown revision (3)"},
      {"size 5", me, with_size(access_list({}), 5), "its access list header is cut short"},
      {"size 7", me, with_size(access_list({}), 7), "its access list size is wrong"},
      {"size beyond the bytes", me, with_size(access_list({mine}), 200), "its access list size is wrong"},
      {"fewer than 4 bytes", me, Bytes{2, 0}, "its access list header is cut short"},
      {"empty list with no entries", me, access_list({}), std::nullopt},
      // Entries.
      {"count beyond the entries", me, with_count(access_list({mine}), 2), "an entry of its access list is cut short"},
      {"entry size 3", me, access_list({Bytes{0, 0, 3, 0}}), "an entry of its access list has a wrong size"},
      {"entry runs past the list", me,
       [&] {
         // The list is 8 + 36 = 44 bytes long. Its first entry now claims 40 bytes from offset 8
         // and would end at 48.
         Bytes b = access_list({mine});
         put16(b, 8 + 2, std::uint16_t(mine.size() + 4));
         return b;
       }(),
       "an entry of its access list has a wrong size"},
      {"rights cut short", me, access_list({short_rights}), "an entry is cut short"},
      {"object entry cut short", me, access_list({short_object}), "an entry is cut short"},
      {"no room for the SID", me, access_list({only_rights}), "an entry ends before its SID"},
      {"object GUIDs fill the entry", me, access_list({object_guids_fill_entry}), "an entry ends before its SID"},
      {"SID revision 2", me, access_list({bad_revision_sid}), "an entry carries a malformed SID"},
      {"SID without sub-authorities", me, access_list({zero_count_sid}), "an entry carries a malformed SID"},
      {"SID with 16 sub-authorities", me, access_list({sixteen_count_sid}), "an entry carries a malformed SID"},
      {"SID runs past", me, access_list({sid_runs_past}), "an entry's SID runs past the entry"},
      {"compound entry", me, access_list({mine, entry(4, full_access, me)}),
       "its access list has an entry of an unsupported type (4); not trusting it"},
      {"mandatory label", me, access_list({mine, entry(17, 1, me)}),
       "its access list has an entry of an unsupported type (17); not trusting it"},
      // Grants.
      {"Users may read", me, access_list({mine, entry(0, read_execute, users)}), std::nullopt},
      {"Users may write", me, access_list({mine, entry(0, 0x2, users)}), writable},
      {"another account has generic write", me, access_list({mine, entry(0, generic_write, other)}), writable},
      {"another account has generic all", me, access_list({mine, entry(9, generic_all, other)}), writable},
      {"another account may delete", me, access_list({mine, entry(0, delete_right, other)}), writable},
      {"SYSTEM and Administrators may write", me,
       access_list({mine, entry(0, full_access, system), entry(0, full_access, admins)}), std::nullopt},
      {"deny entries are skipped", me, access_list({entry(1, full_access, other), mine}), std::nullopt},
      {"audit and alarm entries are skipped", me,
       access_list({entry(2, full_access, other), entry(3, full_access, other), entry(16, full_access, other), mine}),
       std::nullopt},
      {"object entry with both GUIDs grants write", me, access_list({mine, object_entry(5, generic_write, 3, other)}),
       writable},
      {"callback object entry with one GUID", me, access_list({mine, object_entry(11, 0x4, 1, users)}), writable},
      {"object entry for this account", me, access_list({object_entry(5, full_access, 2, me)}), std::nullopt},
      // A malformed entry refuses even when a grant to others was seen first.
      {"grant then bad entry", me, access_list({entry(0, generic_write, other), Bytes{0, 0, 3, 0}}),
       "an entry of its access list has a wrong size"},
  };
  for (const auto& c : cases) {
    // Stays empty when the case has no list, which must reach the checker as something other than
    // a list with no entries: the first is refused, the second accepted.
    std::optional<std::span<const std::uint8_t>> list;
    if (c.list) list = std::span<const std::uint8_t>(*c.list);
    EXPECT_EQ(win::check_access_list(c.owner, list, me), c.reason) << c.name;
  }
}

TEST(WindowsAcl, RestrictedSddl) {
  // The flag changes just the inheritance field; the semicolons around it stay, because SDDL
  // fields are told apart by position.
  EXPECT_EQ(win::restricted_sddl("S-1-5-21-1-2-3-1001", true), "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");
  EXPECT_EQ(win::restricted_sddl("S-1-5-21-1-2-3-1001", false), "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)");
}

}  // namespace
