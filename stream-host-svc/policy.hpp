// Pure rules of the stream host service: access lists in SDDL text, the
// streaming host's configuration files, name cleaning, the LAN firewall
// plan, network listings and the broker's request and answer lines. Nothing
// here touches the disk or the network.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

namespace j8::streamhost {

// Success is nothing; a failure is one sentence.
using Failure = std::optional<std::string>;

// An IPv4 address in host byte order.
using Ipv4 = std::uint32_t;
// Four decimal octets 0..255, no leading zeros, nothing around them.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(Ipv4 a);
bool in_tailnet_range(Ipv4 a);  // 100.64.0.0/10
bool in_lan_range(Ipv4 a);      // 10/8, 172.16/12, 192.168/16

// ---- access lists ----
enum class AccessRule { AdminOrServiceWritable, AdminWritable, AdminOnly };
// The owner and DACL of an SDDL text; `service_sid` is the text form of the
// service's own SID, accepted where `allow_service_sid` is set.
Failure check_owner_and_writers(std::string_view sddl, bool allow_service_sid, std::string_view service_sid);
// The extra test of AdminOnly: every applying allow entry names SY or BA.
Failure check_no_other_access(std::string_view sddl);
Failure check_sddl(std::string_view sddl, AccessRule rule, std::string_view service_sid);

// ---- the host's configuration ----
struct ConfEntry {
  std::string key;  // ASCII lower case
  std::string value;
};
std::vector<ConfEntry> parse_conf_lines(std::string_view text);
Failure check_sunshine_conf(std::string_view text);
std::map<std::string, std::string> reported_conf_settings(std::string_view text);
enum class BindMode { Tailnet, Direct };
struct ConfBind {
  bool usable = false;
  std::optional<Ipv4> address;
};
ConfBind conf_bind_address(std::string_view text, BindMode mode);
std::string set_conf_bind_address(std::string_view text, Ipv4 address);
// Nothing when the file is absent.
std::variant<BindMode, std::string> parse_bind_mode(std::optional<std::string_view> text);
Failure check_apps_json(std::string_view text);
bool has_web_credentials(std::string_view text);
bool has_broker_credential(std::string_view text);
std::optional<std::vector<std::uint8_t>> pem_certificate_der(std::string_view text);
// The web API's port: the host's `port` setting + 1, 47990 by default.
std::uint16_t host_web_port(std::string_view conf_text);

// ---- supervision ----
// How a pass of the supervision loop ended, and what it waits before the
// next: the delay doubles on quick failures (at most 60 s) and goes back to
// 2 s after a run of more than 30 s or a change of console session.
enum class PassEnd { ChecksFailed, NoConsole, StartFailed, HostEnded, SessionChanged, Panicked };
struct Backoff {
  std::chrono::milliseconds wait;
  std::chrono::milliseconds next_delay;
};
inline constexpr std::chrono::milliseconds kFirstRestartDelay{2000};
Backoff backoff_after(PassEnd end, std::chrono::milliseconds delay, std::chrono::milliseconds ran = {});
// The capabilities the host loses for good (bounding set), the Linux
// counterparts of the privileges a service's own token holds and a host
// has no use for.
std::vector<int> host_dropped_capabilities();

// ---- names ----
std::string clean_device_name(std::string_view text);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// ---- LAN firewall ----
struct LanRule {
  std::string remote_addresses;
  std::string program;
  std::string name;
  std::string protocol;
  std::string local_ports;
  Ipv4 local_address = 0;
};
inline constexpr std::string_view firewall_group = "V8 Edavid Ariz (LAN)";
std::vector<LanRule> lan_firewall_plan(std::string_view program, Ipv4 bind, std::span<const Ipv4> sources);
std::vector<Ipv4> read_firewall_sources(std::string_view text);
std::string firewall_sources_file(std::span<const Ipv4> sources);
std::string powershell_quote(std::string_view text);
std::string firewall_plan_script(std::string_view program, Ipv4 bind, std::span<const Ipv4> sources);
// The 14 arguments of `netsh` that add one rule.
std::vector<std::string> netsh_add_args(const LanRule& rule);

// ---- network listings ----
struct LanAddress {
  Ipv4 address = 0;
  int prefix = 0;
};
// The "R"/"A" listing of the active interface's addresses.
std::variant<LanAddress, std::string> pick_lan_address(std::string_view listing);
std::optional<Ipv4> parse_tailnet_ip_output(std::string_view text);

// ---- silent pairing ----
// One address of this computer: IPv4 (v4 set) or IPv6 (16 bytes), and its
// on-link prefix length.
struct InterfaceAddress {
  std::optional<Ipv4> v4;
  std::array<std::uint8_t, 16> v6{};
  int prefix = 0;
};
// Why a pairing may not be approved without the console, or nothing.
// `flag_account` is the stream flag's account, nothing when it is not valid.
struct SilentPairingFacts {
  std::string_view account_id, client_id, unique_id, raw_address;
  std::optional<std::string> flag_account;
  std::optional<Ipv4> bind_address;
  std::variant<std::vector<InterfaceAddress>, std::string> addresses;
};
std::optional<std::string> silent_pairing_refusal(const SilentPairingFacts& facts);
// The host's answer to GET /api/pin: the pending request with this id.
struct HostPairingRequest {
  std::string device_name;  // cleaned
  std::string unique_id;
  std::string raw_address;
};
enum class HostPairingLookup { NotJson, NotFound };
std::variant<HostPairingRequest, HostPairingLookup> find_host_pairing(std::string_view body, std::string_view pairing_id);
// Four digits from four random bytes (little-endian, modulo 10,000).
std::string confirmation_code(std::span<const std::uint8_t, 4> bytes);

// ---- broker lines ----
enum class BrokerOp { Conf, Status, PinList, PairBegin, PairFinish, ClientsList, ClientsUnpair, AppClose, StreamFlag, FirewallAllow };
struct BrokerRequest {
  BrokerOp op = BrokerOp::Status;
  std::string pairing_id;
  std::optional<std::string> name;
  bool silent = false;
  std::string account_id;  // silent pairing, or stream_flag's when has_account
  std::string client_id;
  bool has_account = false;
  std::string token;
  std::string pin;
  std::string uuid;
  std::vector<Ipv4> sources;  // sorted, without duplicates
};
// A request line (without its line feed) to a request or the 400 message.
std::variant<BrokerRequest, std::string> parse_broker_request(std::string_view line);
// Compact JSON with every object's members in ascending byte order.
std::string write_sorted_json(const boost::json::value& v);
std::string broker_answer(unsigned status, const boost::json::value& body);
std::string broker_error_answer(unsigned status, std::string_view message);
// One answer of the host's web API; nothing when it did not answer.
struct HostAnswer {
  unsigned status = 0;
  std::string body;
};
std::string relay_host_answer(const std::optional<HostAnswer>& answer);

}  // namespace j8::streamhost
