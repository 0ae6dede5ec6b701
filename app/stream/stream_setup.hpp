// Turning this computer into a stream host: the set-up status, the
// elevated set-up script with its arguments and result, and the command
// that runs it. The elevated run itself needs Windows; here the kit record
// is absent, so the commands answer "unsupported".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/json/record.hpp"

namespace j8::app::stream {

struct State;

struct Holder {
  std::uint16_t port = 0;
  std::string process;
  bool operator==(const Holder&) const = default;
};

struct StreamSetupStatus {
  std::string state;  // "unsupported", "needs_j8", "not_enabled", "not_opted_in", "enabled", "stopped", "other"
  std::optional<std::string> address;
  std::vector<Holder> holders;
  std::optional<std::string> message;
};
boost::json::value to_json(const StreamSetupStatus& s);

// The streaming kit fixed at build time; none in a build without one.
struct KitRecord {
  std::string dist_name;
  std::string dist;
  std::string installer;
  std::optional<std::string> svc;
};
std::optional<KitRecord> stream_kit_expected_digest();
// Checks the record's digests: 64 characters of 0-9 and a-f each.
std::optional<KitRecord> checked_kit(KitRecord record);
std::optional<std::filesystem::path> stream_host_kit_dir(const std::optional<std::filesystem::path>& resource_dir);
// A Windows verbatim drive path ("\\?\C:\...") in its ordinary form when
// that is safe; any other path unchanged.
std::string trim_verbatim_prefix(std::string_view path);

std::string port_busy_message(const std::vector<Holder>& holders);
// Programs listening on the streaming ports, the host itself left out.
std::vector<Holder> list_port_holders();

// ---- the elevated set-up ----
std::string_view setup_script_text();
// Leading blanks off, comment lines out, CRLF line ends and a last CRLF.
std::string prepare_setup_script(std::string_view script);

struct SetupArgs {
  std::string nonce;
  std::string kit_dir;
  std::string dist_name;
  std::string dist;
  std::string svc;
  std::string installer;
  std::optional<std::string> account;
  std::optional<bool> flag_only;
};
std::string setup_args_json(const SetupArgs& a);
// "$J8Args='<base64 of the JSON>'\r\n" and the prepared script.
std::string setup_command_text(const SetupArgs& a, std::string_view script);
// UTF-16LE bytes of the text, in Base64: PowerShell's -EncodedCommand.
std::string encode_command_utf16le(std::string_view text);
std::vector<std::string> build_setup_command(std::string encoded);
inline constexpr std::size_t kMostEncodedChars = 28'000;
// One Windows command line of the arguments, quoted by the usual rules.
std::string windows_command_line(const std::vector<std::string>& args);

struct WinResult {
  std::string nonce;
  std::int64_t code = 0;
  std::string reason;
  std::vector<Holder> holders;
};
inline constexpr std::size_t kMostResultBytes = 8192;
// The result file's content when it counts for this run: at most 8,192
// bytes of UTF-8, one WinResult (byte-order marks before it allowed), the
// same nonce.
std::optional<WinResult> read_win_result(std::string_view bytes, std::string_view nonce);
std::string setup_exit_message(std::int64_t code);
std::string clean_setup_reason(std::string_view reason);

struct SetupFailure {
  std::vector<Holder> holders;
  std::string message;
};
// The run's outcome from what the elevated start answered (an exit code or
// an error text) and the result file's content (when there was one).
std::optional<SetupFailure> setup_outcome(const std::variant<std::uint32_t, std::string>& started,
                                          const std::optional<std::string>& result_file, std::string_view nonce);

boost::asio::awaitable<boost::json::value> stream_setup_status(std::shared_ptr<State> s);
boost::asio::awaitable<boost::json::value> stream_setup_enable(std::shared_ptr<State> s);
std::optional<std::string> parse_account_id(const boost::json::value& body);

}  // namespace j8::app::stream

template <>
struct j8::json::Record<j8::app::stream::Holder> {
  using T = j8::app::stream::Holder;
  static constexpr std::string_view name = "Holder";
  static constexpr auto members = std::make_tuple(field("port", &T::port, required), field("process", &T::process, required));
};
template <>
struct j8::json::Record<j8::app::stream::WinResult> {
  using T = j8::app::stream::WinResult;
  static constexpr std::string_view name = "WinResult";
  static constexpr auto members =
      std::make_tuple(field("nonce", &T::nonce, required), field("code", &T::code, required),
                      field("reason", &T::reason, defaulted), field("holders", &T::holders, defaulted));
};
