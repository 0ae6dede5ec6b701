// The signed statements the server checks are the account client's own
// (remote/net/z8uze), so a statement made on one side verifies on the other.
#pragma once

#include <string>
#include <string_view>

#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::home {

using device_records::Candidate;
using z8uze::approval_text;
using z8uze::candidates_text;
using z8uze::format_signed_statement;
using z8uze::join_text;
using z8uze::key_id;
using z8uze::revocation_text;
using z8uze::roster_list_hash;
using z8uze::signal_text;
using z8uze::token_hash;
using z8uze::valid_device_name;
using z8uze::verify_ed25519_b64;
using z8uze::x25519_binding_text;

}  // namespace j8::home
