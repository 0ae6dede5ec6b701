// The signed statements the server checks, as the account client makes
// them. Pure functions; they never throw on bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto/ed25519.hpp"

namespace j8::home {

bool verify_ed25519_b64(std::string_view key, std::string_view sig, std::string_view message);
std::string sign_b64(const crypto::Ed25519KeyPair& key, std::string_view text);
std::optional<std::string> key_id(std::string_view key);
bool valid_device_name(std::string_view name);

std::string x25519_binding_text(std::uint64_t x_seq, std::string_view x_pub);
std::string approval_text(std::string_view account, std::string_view device, std::string_view name,
                          std::string_view approver);
std::string revocation_text(std::string_view account, std::string_view device, std::int64_t ts,
                            std::string_view by);
std::string candidates_text(std::string_view account, std::string_view device, std::int64_t ts,
                            const std::vector<std::pair<std::string, std::string>>& cands);
std::string signal_text(std::string_view account, std::string_view from, std::string_view to, std::int64_t ts,
                        std::string_view body);
// "J8REQ1" with method, target, time text, hex body digest and account id.
std::string format_signed_statement(std::string_view method, std::string_view path, std::string_view ts,
                                    std::string_view body_digest_hex, std::string_view account);
// Nothing for a list it refuses (empty or control-holding texts, a repeated id).
std::optional<std::string> roster_list_hash(std::vector<std::pair<std::string, std::string>> entries);

}  // namespace j8::home
