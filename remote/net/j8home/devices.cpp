/*
 * Turns device data between its outside forms and checked values: database rows into DeviceRow,
 * and JSON enrolments and candidates into structs that are filled only from input that passed each
 * check. The key test is the base of the rest, since the weak-key test, the account id and the
 * enrolment check all call it before they use the decoded bytes. The roster epoch is a decimal
 * text in the meta table, read leniently and raised by one on each bump. Nothing here takes a lock
 * or opens a transaction, so callers provide both where they need them.
 */
#include "remote/net/j8home/devices.hpp"

#include <array>
#include <cmath>

#include <boost/json.hpp>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/json/writer.hpp"
#include "remote/net/j8home/signing.hpp"
#include "base/sqlite/sqlite.hpp"
#include "remote/net/j8home/store.hpp"

namespace j8::home {

namespace json = boost::json;

// Columns are read by position, so the order here must match kDeviceColumns exactly; a column
// added or moved there shifts the fields without an error. The opt_ readers keep a null column
// apart from an empty text.
DeviceRow device_row(const sql::Query& q) {
  DeviceRow r;
  r.id = q.text(0);
  r.name = q.text(1);
  r.os = q.text(2);
  r.x_pub = q.text(3);
  r.x_seq = q.int64(4);
  r.x_sig = q.text(5);
  r.status = q.text(6);
  r.created = q.int64(7);
  r.approver = q.opt_text(8);
  r.cert = q.opt_text(9);
  r.cands = q.opt_text(10);
  r.cands_ts = q.opt_int64(11);
  r.cands_sig = q.opt_text(12);
  r.last_seen = q.opt_int64(13);
  r.revoked_by = q.opt_text(14);
  r.revoke_ts = q.opt_int64(15);
  r.revoke_sig = q.opt_text(16);
  r.confirm = q.opt_text(17);
  r.enroll = q.opt_text(18);
  r.revoke_reason = q.opt_text(19);
  return r;
}

std::optional<DeviceRow> get_device(sql::Db& db, std::string_view id) {
  static const std::string kSql = "SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE id=?1";
  auto q = db.query(kSql);
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return device_row(q);
}

// Tests form only: base64url text that decodes to exactly 32 bytes. The size limit comes first so
// that a huge text is never decoded.
bool is_device_key(std::string_view text) {
  if (text.size() > 4096) return false;
  auto b = crypto::base64url_decode(text);
  return b && b->size() == 32;
}

// False also for text that is no key at all, so callers must test is_device_key as well, as
// check_enrolment does.
bool is_weak_x25519_key(std::string_view text) {
  if (!is_device_key(text)) return false;
  auto b = *crypto::base64url_decode(text);
  // X25519 ignores the top bit of the last byte, so two encodings name the same key. Clearing it
  // turns a final ff into 7f, and both encodings then match one table entry.
  b[31] &= 0x7f;
  static const std::array<const char*, 7> kWeak = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  std::string hex = crypto::hex_encode(b);
  for (const char* w : kWeak) {
    if (hex == w) return true;
  }
  return false;
}

// Hashes the decoded key, not its text, and keeps the first 16 of the 32 digest bytes.
std::optional<std::string> account_id_for_key(std::string_view key) {
  if (!is_device_key(key)) return std::nullopt;
  auto b = *crypto::base64url_decode(key);
  auto d = crypto::sha256(b);
  return crypto::base64url_encode(crypto::ByteView(d.data(), 16));
}

namespace {

bool os_ok(std::string_view os) {
  if (os.size() > 32) return false;
  for (char c : os) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string text_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// Gives the request, or the error code as a string. Checks run from cheap to costly, with the
// signature last, and the first failure decides the code.
std::variant<EnrolmentRequest, std::string> check_enrolment(const json::value& v) {
  if (!v.is_object()) return std::string("missing_device");
  const auto& o = v.as_object();
  EnrolmentRequest e;
  auto* os = o.if_contains("os");
  if (os && os->is_string()) e.os = std::string(os->as_string());
  else if (os && !os->is_null()) return std::string("bad_name");
  auto* name = o.if_contains("name");
  if (!name || !name->is_string()) return std::string("bad_name");
  e.name = std::string(name->as_string());
  e.ed_pub = text_member(o, "ed_pub");
  e.x_pub = text_member(o, "x_pub");
  e.x_sig = text_member(o, "x_sig");
  auto* seq = o.if_contains("x_seq");
  // A missing x_seq, or one of another JSON kind such as 5.0 or "5", becomes 0 and is refused by
  // the range check below.
  e.x_seq = seq && seq->is_int64() ? seq->as_int64() : 0;
  if (e.name.size() > 256 || !valid_device_name(e.name)) return std::string("bad_name");
  if (!os_ok(e.os)) return std::string("bad_name");
  if (!is_device_key(e.ed_pub)) return std::string("bad_key");
  if (!is_device_key(e.x_pub) || is_weak_x25519_key(e.x_pub)) return std::string("bad_key");
  // The upper bound also keeps the cast to 32 bits below from losing anything.
  if (e.x_seq < 1 || e.x_seq > 1'000'000'000) return std::string("bad_x_seq");
  // The device's own Ed25519 key must have signed x_pub together with x_seq, so neither can be
  // swapped without a new signature.
  if (!verify_ed25519_b64(e.ed_pub, e.x_sig, x25519_binding_text(static_cast<std::uint32_t>(e.x_seq), e.x_pub)))
    return std::string("bad_key_binding_signature");
  return e;
}

json::value enrolment_json(const EnrolmentRequest& e) {
  json::object o;
  o["name"] = e.name;
  o["os"] = e.os;
  o["ed_pub"] = e.ed_pub;
  o["x_pub"] = e.x_pub;
  o["x_seq"] = e.x_seq;
  o["x_sig"] = e.x_sig;
  return o;
}

// One leading plus is accepted. Empty text, any other character and overflow all give 0.
std::uint64_t parse_roster_epoch(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap. For 18446744073709551615 the last digit 5 gives
    // a limit of 1844674407370955161, which v just meets; a last digit of 6 lowers the limit by
    // one and the result is 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t read_roster_epoch(sql::Db& db) {
  auto v = meta_get(db, "roster_epoch");
  return v ? parse_roster_epoch(*v) : 0;
}

// Reading and writing are separate statements, so callers must keep other writers out between
// them, or two bumps could store the same number. With nothing stored the first bump gives 1.
std::uint64_t bump_roster_epoch(sql::Db& db) {
  std::uint64_t next = read_roster_epoch(db) + 1;
  meta_set(db, "roster_epoch", std::to_string(next));
  return next;
}

namespace {

// Checks characters, not whether the address is well formed. Letters pass only inside brackets, so
// a host name such as "localhost" is refused.
bool host_ok(std::string_view host) {
  if (host.empty()) return false;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    std::string_view in = host.substr(1, host.size() - 2);
    if (in.empty()) return false;
    for (char c : in) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == '%' ||
                c == '.' || c == ':';
      if (!ok) return false;
    }
    return true;
  }
  for (char c : host) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

}  // namespace

// One bad entry refuses the whole array. An empty array gives an empty list, which is not the same
// as none.
std::optional<std::vector<Candidate>> check_candidates(const json::array& cands) {
  std::vector<Candidate> out;
  for (const auto& el : cands) {
    if (!el.is_object()) return std::nullopt;
    const auto& o = el.as_object();
    auto* kind = o.if_contains("kind");
    auto* addr = o.if_contains("addr");
    if (!kind || !kind->is_string() || !addr || !addr->is_string()) return std::nullopt;
    std::string_view k = kind->as_string();
    std::string_view a = addr->as_string();
    if (k != "host" && k != "srflx" && k != "relay") return std::nullopt;
    if (a.size() > 64) return std::nullopt;
    // The last colon splits off the port: "[fe80::1]:443" gives host "[fe80::1]" and port "443".
    // Without brackets the host part would be "fe80::1", which host_ok refuses.
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view port = a.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (!host_ok(a.substr(0, colon))) return std::nullopt;
    out.push_back({std::string(k), std::string(a)});
  }
  return out;
}

json::value candidate_to_json(const Candidate& c) {
  json::object o;
  o["kind"] = c.kind;
  o["addr"] = c.addr;
  return o;
}

std::optional<std::int64_t> json_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_double()) {
    double d = v->as_double();
    // Takes 5.0 as 5 and refuses 5.5. The bound stays below 2^53, where a double still holds each
    // integer exactly, and keeps the cast in range.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace j8::home
