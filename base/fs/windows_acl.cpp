/*
 * Converts SIDs between text and bytes and decides from raw security data whether an account other
 * than this one, LocalSystem or Administrators owns a path or may change it. check_access_list
 * judges the owner, then the list header, then walks the entries, where kind_of sorts them and
 * read_grant takes rights and SID out of the allow entries. Grants are judged after the whole
 * walk, so a malformed or unsupported entry decides the result whatever grants came before it.
 */
#include "base/fs/windows_acl.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

namespace j8::fs::windows {
namespace {

constexpr std::size_t acl_header_size = 8;
constexpr std::size_t entry_header_size = 4;
constexpr std::size_t sid_fixed_size = 8;  // revision, count, 6-byte authority
constexpr unsigned max_sub_authorities = 15;
constexpr std::uint32_t object_type_present = 0x1;
constexpr std::uint32_t inherited_object_type_present = 0x2;
constexpr std::size_t guid_size = 16;

// Put together byte by byte, so neither alignment nor the host's byte order matters. The caller
// must have checked that the bytes are there.
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, since shifting a promoted int by 24 could reach the
  // sign bit.
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

// The two allow kinds differ in where the SID starts. Skipped entries are passed over, while an
// unsupported one makes the whole list refused.
enum class EntryKind { skipped, allow_plain, allow_object, unsupported };

EntryKind kind_of(std::uint8_t type) {
  switch (type) {
    case 0:   // allowed
    case 9:   // allowed callback
      return EntryKind::allow_plain;
    case 5:   // allowed object
    case 11:  // allowed callback object
      return EntryKind::allow_object;
    case 1: case 2: case 3: case 6: case 7: case 8:
    case 10: case 12: case 13: case 14: case 15: case 16:  // deny, audit, alarm
      return EntryKind::skipped;
    // An unknown type might grant something, so it is not skipped like a deny or audit entry.
    default:
      return EntryKind::unsupported;
  }
}

// The SID is a view into the caller's access list, not a copy, so a Grant must not outlive those
// bytes.
struct Grant {
  std::uint32_t rights;
  std::span<const std::uint8_t> sid;
};

// Reads the rights and SID of one allow entry; the reason when it is malformed.
std::optional<std::string> read_grant(EntryKind kind, std::span<const std::uint8_t> entry, Grant& out) {
  std::size_t sid_at = 8;
  if (entry.size() < 8) return "an entry is cut short";
  if (kind == EntryKind::allow_object) {
    if (entry.size() < 12) return "an entry is cut short";
    const std::uint32_t flags = le32(&entry[8]);
    // With both GUIDs present the SID starts at 12 + 16 + 16 = 44, with one at 28, with none at
    // 12.
    sid_at = 12 + ((flags & object_type_present) ? guid_size : 0) +
             ((flags & inherited_object_type_present) ? guid_size : 0);
  }
  if (sid_at >= entry.size()) return "an entry ends before its SID";
  // The revision and count bytes must both be inside the entry before they are read; the full SID
  // length is known only after that.
  if (sid_at + 2 > entry.size()) return "an entry's SID runs past the entry";
  const std::uint8_t revision = entry[sid_at];
  const std::uint8_t count = entry[sid_at + 1];
  if (revision != 1 || count == 0 || count > max_sub_authorities) return "an entry carries a malformed SID";
  const std::size_t sid_size = sid_fixed_size + 4 * std::size_t(count);
  // Bytes left over after the SID are accepted and not read. With five sub-authorities the SID
  // takes 8 + 20 = 28 bytes.
  if (sid_at + sid_size > entry.size()) return "an entry's SID runs past the entry";
  // The output is written after the last check, so a refused entry leaves it untouched.
  out.rights = le32(&entry[4]);
  out.sid = entry.subspan(sid_at, sid_size);
  return std::nullopt;
}

bool same_sid(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The form with both end iterators also compares lengths, so a SID that is merely a prefix of
  // another does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool trusted(std::span<const std::uint8_t> sid, std::span<const std::uint8_t> this_account) {
  return same_sid(sid, this_account) || same_sid(sid, local_system_sid()) || same_sid(sid, administrators_sid());
}

// Accepts decimal or 0x-prefixed hexadecimal and requires the whole text to be used, so "18x" and
// a bare "0x" fail. Numbers beyond 64 bits fail through the error code, smaller ones above the
// limit through the last comparison.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Sid> sid_from_string(std::string_view text) {
  if (!text.starts_with("S-") && !text.starts_with("s-")) return std::nullopt;
  text.remove_prefix(2);
  std::vector<std::string_view> parts;
  // Splits at each dash and keeps empty parts. "1-5-" gives "1", "5" and an empty part that
  // parse_number then refuses, so a trailing dash is an error.
  while (true) {
    const auto dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // revision, authority, then 1 to 15 sub-authorities
  if (parts.size() < 3 || parts.size() > 2 + max_sub_authorities) return std::nullopt;
  const auto revision = parse_number(parts[0], 0xFF);
  const auto authority = parse_number(parts[1], 0xFFFFFFFFFFFFull);
  if (!revision || *revision != 1 || !authority) return std::nullopt;
  Sid sid{std::uint8_t(*revision), std::uint8_t(parts.size() - 2)};
  // The authority goes in high byte first, unlike the sub-authorities below: 5 becomes 00 00 00 00
  // 00 05.
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(std::uint8_t(*authority >> shift));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    // parse_number would take hexadecimal, which is allowed for the authority but not for a
    // sub-authority.
    if (parts[i].starts_with("0x") || parts[i].starts_with("0X")) return std::nullopt;
    const auto sub = parse_number(parts[i], 0xFFFFFFFFull);
    if (!sub) return std::nullopt;
    for (int k = 0; k < 4; ++k) sid.push_back(std::uint8_t(*sub >> (8 * k)));
  }
  return sid;
}

std::string sid_to_string(std::span<const std::uint8_t> sid) {
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  // An authority of 2^32 or more is written as 12 hexadecimal digits, a form that sid_from_string
  // reads back.
  std::string out = authority < (1ull << 32) ? fmt::format("S-{}-{}", sid[0], authority)
                                             : fmt::format("S-{}-0x{:012X}", sid[0], authority);
  for (std::size_t i = 0; i < sid[1]; ++i) out += fmt::format("-{}", le32(&sid[8 + 4 * i]));
  return out;
}

const Sid& local_system_sid() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid. The literal is well formed, so the optional holds a value.
  static const Sid sid = *sid_from_string("S-1-5-18");
  return sid;
}

const Sid& administrators_sid() {
  static const Sid sid = *sid_from_string("S-1-5-32-544");
  return sid;
}

std::optional<std::string> check_access_list(const std::optional<Sid>& owner,
                                             std::optional<std::span<const std::uint8_t>> acl,
                                             std::span<const std::uint8_t> this_account) {
  if (!owner || !trusted(*owner, this_account)) return "it belongs to another account";
  // On Windows a missing access list lets everyone in, while a list with no entries lets nobody
  // in; the latter passes below.
  if (!acl) return "it has no access list (everyone may change it)";
  const std::span<const std::uint8_t> bytes = *acl;
  if (bytes.size() < 4) return "its access list header is cut short";
  const std::size_t size = le16(&bytes[2]);
  if (size == 0) return "its access list is empty";
  if (bytes[0] != 2 && bytes[0] != 4) return fmt::format("its access list has an unknown revision ({})", bytes[0]);
  if (size < 6) return "its access list header is cut short";
  if (size < acl_header_size || size > bytes.size()) return "its access list size is wrong";
  // From here on the size field sets the bounds, and bytes the caller passed beyond it are
  // ignored.
  const std::span<const std::uint8_t> list = bytes.first(size);
  const std::size_t count = le16(&list[4]);

  std::vector<Grant> grants;
  std::size_t at = acl_header_size;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + entry_header_size > list.size()) return "an entry of its access list is cut short";
    const std::uint8_t type = list[at];
    const std::size_t entry_size = le16(&list[at + 2]);
    // The minimum of 4 also guarantees that the walk moves forward.
    if (entry_size < entry_header_size || at + entry_size > list.size())
      return "an entry of its access list has a wrong size";
    const auto entry = list.subspan(at, entry_size);
    // Advances before the kind is looked at, so that skipping an entry still leads to the next
    // one.
    at += entry_size;
    const EntryKind kind = kind_of(type);
    // A deny entry takes nothing away from a grant: if another account is denied writing and also
    // allowed it, the path is still refused.
    if (kind == EntryKind::skipped) continue;
    if (kind == EntryKind::unsupported)
      return fmt::format("its access list has an entry of an unsupported type ({}); not trusting it", type);
    Grant g{};
    if (auto reason = read_grant(kind, entry, g)) return reason;
    grants.push_back(g);
  }
  for (const auto& g : grants)
    if ((g.rights & write_rights_mask) != 0 && !trusted(g.sid, this_account)) return "other accounts may write to it";
  return std::nullopt;
}

std::string restricted_sddl(std::string_view account_sid, bool inherit) {
  // P blocks entries inherited from the parent, OI and CI pass this one on to files and folders,
  // and FA is full file access. The SID text is inserted as given.
  return fmt::format("D:P(A;{};FA;;;{})", inherit ? "OICI" : "", account_sid);
}

}  // namespace j8::fs::windows
