// What other programs answer the bridge, read: device ids, the connect
// device list, a request waiting for approval on another computer and the
// checks on it, the join program's output, and the Base64 the page sends.
// Pure functions; none of them fails on odd input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace j8::app::bridge {

// Any byte but an ASCII letter, digit, "-" or "_"; the empty text has none.
bool has_bad_id_char(std::string_view id);
// 1 to 64 bytes without a bad character.
bool valid_device_id(std::string_view id);

struct ConnectDevice {
  std::string id;
  std::string name;  // the first 8 characters of the id when the list has none
  std::string os;
  std::optional<std::string> policy_key;
  std::optional<std::string> lan_address;  // private IPv4, dotted
  std::optional<std::uint64_t> lan_seen_s_ago;
};

struct ConnectDevices {
  std::optional<std::string> self_id;
  std::optional<std::string> self_name;
  std::vector<ConnectDevice> devices;
};

// None unless the answer is an object with a "devices" array; entries
// without a valid id are left out.
std::optional<ConnectDevices> parse_connect_devices(const boost::json::value& v);
std::optional<ConnectDevice> parse_connect_device(const boost::json::value& v);
// 10/8, 172.16/12 or 192.168/16 in plain dotted form (no leading zeros).
std::optional<std::string> parse_private_ipv4(std::string_view text);

// What a computer shows in place of a request's text to a reader that may
// not see it.
inline constexpr std::string_view kHiddenApprovalText =
    "(only this machine and its registered approvers can read what is being asked)";

struct ApprovalItem {
  std::string id, caller, scope, endpoint, summary, detail, requester_kind;
  std::optional<std::string> requester_device;
};
std::optional<ApprovalItem> find_approval_item(const boost::json::value& list, std::string_view id);
bool approval_text_hidden(const ApprovalItem& item);
bool approval_text_too_long(const ApprovalItem& item);
bool approval_from_other_device(const ApprovalItem& item, std::string_view self_id);
std::string approve_on_device_text(std::string_view message, std::string_view device);
// The text for a refused POST /v1/account/sign-approval.
std::string sign_error_text(unsigned status, const boost::json::value& answer, std::string_view device);
// The text without its trailing full stops.
std::string without_trailing_dots(std::string text);

struct JoinOutput {
  std::optional<std::string> check;
  std::optional<std::string> fingerprint;
  std::optional<std::string> name;
};
JoinOutput parse_join_output(std::string_view out);

// The standard Base64 decoder's refusal of `text`, or none when it decodes:
// "Invalid symbol <b>, offset <i>.", "Invalid input length: <n>",
// "Invalid last symbol <b>, offset <i>.", "Invalid padding".
std::optional<std::string> base64_refusal(std::string_view text);

}  // namespace j8::app::bridge
