#include "j8/daemon/account/account_service.hpp"

#include <chrono>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/unicode.hpp"
#include "remote/net/z8uze/device_keys.hpp"
#include "remote/net/z8uze/http_agent.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::daemon::account {

namespace bj = boost::json;

namespace {

constexpr std::chrono::seconds kServiceLimit{30};
constexpr std::size_t kMaxBootstrap = 1024;
constexpr std::string_view kUnreachable = "cannot reach the account service";

std::string base_of(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

bj::value json_or_null(const std::string& body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  return ec ? bj::value(nullptr) : v;
}

std::optional<std::string> error_code_of(const bj::value& v) {
  const auto* o = v.if_object();
  const auto* e = o ? o->if_contains("error") : nullptr;
  if (!e || !e->is_string()) return std::nullopt;
  return std::string(e->get_string());
}

z8uze::HttpAnswer send_once(std::string_view method, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::optional<z8uze::HttpAgent> agent;
  try {
    agent.emplace(kServiceLimit, z8uze::HttpAgent::Redirects::none);
  } catch (const std::exception& e) {
    throw ApiError::internal(e.what());
  }
  try {
    return agent->send(method, url, headers, body);
  } catch (const std::exception&) {
    // libcurl's text may carry the address or parts of the request.
    throw ApiError::unavailable(std::string(kUnreachable));
  }
}

ApiError post_refusal(unsigned status, const std::string& code) {
  if (status == 403 && code == "bootstrap_required")
    return ApiError::forbidden("the owner bootstrap secret was refused by the account service");
  if (status == 404) return ApiError::unavailable("the account service is not in single-owner mode (it has no import)");
  if (status == 409 && code == "email_in_use")
    return ApiError::conflict("that address already belongs to another account on the account service");
  if (status == 409 && code == "cloud_revoked")
    return ApiError::conflict("V8 Edizu was revoked on this account and cannot be added again");
  if (status == 409 && code == "already_imported")
    return ApiError::conflict(
        "the account service already has an imported account. Nothing was changed on this computer");
  if (status == 429) return ApiError::busy("the account service is limiting requests; try again in a few minutes");
  if (status == 503 && code == "cloud_not_configured")
    return ApiError::unavailable("the account service has no V8 Edizu approver set up");
  if (status == 503) return ApiError::unavailable("the account service has no owner bootstrap secret set up yet");
  return ApiError::unavailable(
      fmt::format("the account service refused the request ({}); nothing was changed on this computer", code));
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 ? c != '\t' : c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bj::value read_service_answer(unsigned status, const std::string& body) {
  bj::value answer = json_or_null(body);
  if (status >= 200 && status <= 299) return answer;
  throw post_refusal(status, error_code_of(answer).value_or("unknown"));
}

bj::value account_service_post(std::string_view server, std::string_view path, const bj::value& body) {
  const std::string url = base_of(server) + std::string(path);
  z8uze::HttpAnswer a = send_once("POST", url, {{"content-type", "application/json"}}, j8::json::write_compact(body));
  return read_service_answer(a.status, a.body);
}

std::string resolve_account_rp_id(const std::filesystem::path& data_dir, std::string_view server) {
  std::optional<std::string> text;
  try {
    text = j8::fs::read_state_file(data_dir / "connect.json", j8::fs::Links::follow);
  } catch (const std::exception&) {
    // Unreadable reads as unset, as a missing file does.
  }
  if (text) {
    const bj::value config = json_or_null(*text);
    const auto* o = config.if_object();
    const auto* rp = o ? o->if_contains("account_rp_id") : nullptr;
    if (rp && rp->is_string() && !text::trim_white_space(rp->get_string()).empty()) return std::string(rp->get_string());
  }
  std::string_view rest = server;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(0, authority.find(']'));
    while (host.starts_with('[')) host.remove_prefix(1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string out(host);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> verify_x25519_binding(const device_records::CloudKeys& k) {
  if (!z8uze::unb64_key(k.ed_pub) || !z8uze::unb64_key(k.x_pub) || k.x_seq == 0)
    return "the account service sent malformed V8 Edizu keys";
  if (k.name != kCloudApproverName) return "the account service's approver is not named V8 Edizu";
  if (!z8uze::verify_ed25519_b64(k.ed_pub, k.x_sig, z8uze::x25519_binding_text(k.x_seq, k.x_pub)))
    return "the V8 Edizu key binding does not verify";
  return std::nullopt;
}

std::optional<device_records::CloudKeys> fetch_cloud_approver_keys(std::string_view server,
                                                                   const std::string& bootstrap) {
  // A value libcurl would refuse or split is never sent (nor echoed).
  if (!valid_header_value(bootstrap)) throw ApiError::unavailable(std::string(kUnreachable));
  const std::string url = base_of(server) + "/v1/account/cloud-approver";
  z8uze::HttpAnswer a = send_once("GET", url, {{"x-j8-bootstrap", bootstrap}}, std::string());
  return read_cloud_approver_answer(a.status, a.body);
}

std::optional<device_records::CloudKeys> read_cloud_approver_answer(unsigned status, const std::string& body) {
  const bj::value answer = json_or_null(body);
  const std::string code = error_code_of(answer).value_or("");
  switch (status) {
    case 200: {
      device_records::CloudKeys keys;
      try {
        keys = device_records::read_cloud_keys(answer);
      } catch (const std::exception&) {
        throw ApiError::unavailable("the account service sent an unreadable V8 Edizu description");
      }
      if (auto bad = verify_x25519_binding(keys)) throw ApiError::unavailable(*bad);
      return keys;
    }
    case 403:
      throw ApiError::forbidden("the owner bootstrap secret was refused by the account service");
    case 404:
      throw ApiError::unavailable("the account service is not in single-owner mode");
    case 429:
      throw ApiError::busy("the account service is limiting requests; try again in a few minutes");
    default:
      if (status == 503 && code == "cloud_not_configured") return std::nullopt;
      throw ApiError::unavailable(fmt::format("the account service refused the request ({})", code));
  }
}

std::string checked_bootstrap(std::string_view bootstrap) {
  std::string_view t = text::trim_white_space(bootstrap);
  if (t.empty() || t.size() > kMaxBootstrap) throw ApiError::bad_request("the owner bootstrap secret is missing");
  return std::string(t);
}

}  // namespace j8::daemon::account
