// Decisions on Windows security data, as pure functions of its bytes: the
// owner and access-list rules of a private path, SIDs and the access list
// that restricting a path to one account sets. They never touch the system,
// so they are tested here although only a Windows build would call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace j8::fs::windows {

using Sid = std::vector<std::uint8_t>;

// Rights that let an account change a path: write data, append data, write
// extended attributes, delete child, write attributes, delete, write access
// list, write owner, generic all, generic write.
inline constexpr std::uint32_t write_rights_mask = 0x500D0156;

// "S-1-5-18" and the like to the binary form; nullopt when malformed.
std::optional<Sid> sid_from_string(std::string_view text);
// The binary form to text; the bytes must hold a whole SID.
std::string sid_to_string(std::span<const std::uint8_t> sid);

const Sid& local_system_sid();    // S-1-5-18
const Sid& administrators_sid();  // S-1-5-32-544

// The owner and access-list rules of a private path, given the path's owner
// SID (nullopt: none), the bytes of its access list starting at the 8-byte
// header (nullopt: no access list) and this account's SID. Nothing when the
// path is private, else the reason text.
std::optional<std::string> check_access_list(const std::optional<Sid>& owner,
                                             std::optional<std::span<const std::uint8_t>> acl,
                                             std::span<const std::uint8_t> this_account);

// The protected access list (nothing inherited from above) with one entry of
// full access for the account; with `inherit` files and folders inside
// inherit it: "D:P(A;OICI;FA;;;<sid>)", else "D:P(A;;FA;;;<sid>)".
std::string restricted_sddl(std::string_view account_sid, bool inherit);

}  // namespace j8::fs::windows
