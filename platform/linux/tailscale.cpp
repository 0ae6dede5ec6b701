#include "platform/tailscale.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::platform {

namespace {

std::string join_args(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

template <class F>
auto read_or_parse_error(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw TailscaleError::parse(e.what());
  }
}

}  // namespace

TailscaleError TailscaleError::spawn(std::string_view os_error) {
  return {TailscaleErrorKind::Spawn,
          fmt::format("could not run the tailscale CLI ({}); is Tailscale installed and on PATH?", os_error)};
}
TailscaleError TailscaleError::failed(std::string_view args, std::string_view stderr_text) {
  return {TailscaleErrorKind::Failed, fmt::format("tailscale {} failed: {}", args, stderr_text)};
}
TailscaleError TailscaleError::timed_out(std::string_view args) {
  return {TailscaleErrorKind::TimedOut, fmt::format("tailscale {} timed out", args)};
}
TailscaleError TailscaleError::parse(std::string_view description) {
  return {TailscaleErrorKind::Parse, fmt::format("could not parse tailscale output: {}", description)};
}
TailscaleError TailscaleError::no_tailnet_address() {
  return {TailscaleErrorKind::NoTailnetAddress, "this machine has no tailnet IPv4 address (is Tailscale up?)"};
}

std::optional<std::filesystem::path> tailscale_exe() {
  const char* path = std::getenv("PATH");
  return process::find_program("tailscale", path ? path : "");
}

bool tailscale_installed() { return tailscale_exe().has_value(); }

boost::asio::awaitable<std::string> run_tailscale_command(std::vector<std::string> args,
                                                          std::chrono::milliseconds limit) {
  const std::string label = join_args(args);
  auto exe = tailscale_exe();
  if (!exe) throw TailscaleError::spawn("not found on PATH");
  std::vector<std::string> argv{exe->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::CaptureOptions options;
  options.timeout = limit;
  process::CaptureResult r;
  try {
    r = co_await process::async_run_capture(std::move(argv), std::move(options));
  } catch (const process::SpawnError& e) {
    throw TailscaleError::spawn(e.what());
  }
  if (r.timed_out) throw TailscaleError::timed_out(label);
  if (r.status.success()) co_return std::move(r.out);
  throw TailscaleError::failed(label, text::trim_white_space(text::to_valid_utf8(r.err)));
}

device_records::Status parse_status(std::string_view text) {
  return read_or_parse_error([&] { return device_records::Status::from_json(text); });
}

device_records::Whois parse_whois(std::string_view text) {
  return read_or_parse_error([&] { return device_records::Whois::from_json(text); });
}

boost::asio::awaitable<device_records::Status> tailscale_status_future() {
  std::vector<std::string> args{"status", "--json"};
  auto out = co_await run_tailscale_command(std::move(args));
  co_return parse_status(out);
}

boost::asio::awaitable<device_records::Whois> tailscale_whois(std::string address) {
  std::vector<std::string> args{"whois", "--json", std::move(address)};
  auto out = co_await run_tailscale_command(std::move(args));
  co_return parse_whois(out);
}

std::string parse_tailnet_ipv4(std::string_view raw) {
  std::string out = text::to_valid_utf8(raw);
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = text::trim_white_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(std::string(line), ec);
    if (ec) continue;
    auto b = a.to_bytes();
    if (b[0] == 100 && (b[1] & 0xC0) == 0x40) return a.to_string();
    throw TailscaleError::parse(fmt::format("{} is not in the tailnet range 100.64.0.0/10", a.to_string()));
  }
  throw TailscaleError::no_tailnet_address();
}

boost::asio::awaitable<std::string> tailscale_ipv4() {
  std::vector<std::string> args{"ip", "-4"};
  auto out = co_await run_tailscale_command(std::move(args), std::chrono::seconds(10));
  co_return parse_tailnet_ipv4(out);
}

std::optional<device_records::Whois> self_whois(std::string_view host, std::string_view login, std::int64_t id) {
  boost::json::object node;
  node["Name"] = std::string(host) + ".";
  node["ComputedName"] = std::string(host);
  node["StableID"] = "local-loopback";
  boost::json::object profile;
  profile["ID"] = id;
  profile["LoginName"] = std::string(login);
  boost::json::object w;
  w["Node"] = std::move(node);
  w["UserProfile"] = std::move(profile);
  try {
    return device_records::Whois::from_value(w);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace j8::platform
