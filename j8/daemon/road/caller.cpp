#include "j8/daemon/road/caller.hpp"

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::state {
namespace {

std::string key_digest_hex(std::string_view key) {
  auto d = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  return crypto::hex_encode(crypto::ByteView(d.data(), d.size()));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Caller Caller::tailnet(std::string node, std::string login, IpAddress ip, bool is_local, std::string stable_id) {
  Caller c;
  c.key = TailnetNode{stable_id};
  c.label = node;
  c.node = std::move(node);
  c.user = std::move(login);
  c.id = std::move(stable_id);
  c.ip = ip;
  c.is_local = is_local;
  c.via = CallerVia::tailnet;
  return c;
}

Caller Caller::local(std::string node, std::string login, IpAddress ip, std::string stable_id) {
  Caller c = tailnet(std::move(node), std::move(login), ip, true, std::move(stable_id));
  c.via = CallerVia::local;
  return c;
}

Caller Caller::account_device(std::string_view key, std::string_view device_name) {
  Caller c;
  c.key = AccountDevice{std::string(key)};
  c.node = connect_caller_label(key);
  c.user = "j8-account";
  c.id = "j8dev:" + std::string(key);
  c.label = device_caller_label(key, device_name);
  c.ip = IpAddress{};
  c.is_local = false;
  c.via = CallerVia::connect;
  return c;
}

std::string Caller::ip_text() const {
  switch (via) {
    case CallerVia::connect:
      return "connect";
    case CallerVia::direct:
      return "direct";
    default:
      return ip.text();
  }
}

std::string_view Caller::route() const {
  switch (via) {
    case CallerVia::connect: return "connect";
    case CallerVia::direct: return "direct";
    default: return "";
  }
}

std::optional<std::string> Caller::device_id() const {
  if (const auto* device = std::get_if<AccountDevice>(&key)) return device->key;
  return std::nullopt;
}

audit::AuditCaller Caller::audit_caller() const { return {ip_text(), node, user, std::string(route())}; }

std::string connect_caller_label(std::string_view key) { return "connect:" + key_digest_hex(key); }

std::string device_caller_label(std::string_view key, std::string_view name) {
  std::u32string kept;
  for (char32_t c : text::decode_utf8(text::trim_white_space(name))) {
    if (is_control(c)) continue;
    if (kept.size() == 48) break;
    kept.push_back(c);
  }
  return text::encode_utf8(kept) + " (" + key_digest_hex(key).substr(0, 8) + ")";
}

}  // namespace j8::daemon::state
