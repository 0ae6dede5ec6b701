/*
 * Reads JSON and text that came from elsewhere into plain structs, and builds the messages for
 * refused approvals. Fields that are missing or of the wrong type turn into empty values or none
 * instead of exceptions. The device list is read entry by entry through the single-device parser,
 * and the approval checks work on the item that find_approval_item copied out of a list. Results
 * own their text, so the JSON they came from may go away afterwards. Nothing is remembered between
 * calls.
 */
#include "app/bridge/answers.hpp"

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "base/text/label.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::bridge {

namespace json = boost::json;

namespace {

// The pointer leads into o and is good only while that object lives unchanged. Null covers both an
// absent key and a value of another type.
const json::string* answer_string(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

// Absent, wrongly typed and empty all look the same afterwards; approval_text_hidden counts on
// that for the endpoint.
std::string answer_text(const json::object& o, std::string_view key) {
  const json::string* s = answer_string(o, key);
  return s ? std::string(*s) : std::string();
}

// The first entry with this id wins and later duplicates are ignored. Entries that are not objects
// or have no text id are skipped.
const json::object* answer_entry(const json::value& list, std::string_view id) {
  const json::array* a = list.if_array();
  if (!a) return nullptr;
  for (const json::value& el : *a) {
    const json::object* o = el.if_object();
    const json::value* v = o ? o->if_contains("id") : nullptr;
    if (v && v->is_string() && v->get_string() == id) return o;
  }
  return nullptr;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Removes the whole run, so "done..." becomes "done" and a caller can add its own punctuation.
std::string without_trailing_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Reading bytes as unsigned puts those of multi-byte characters outside the ranges, so they count
// as bad. Callers must test for the empty text themselves.
bool has_bad_id_char(std::string_view id) {
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return true;
  }
  return false;
}

// An id that passes holds no slash, dot or percent sign, so it stays one segment when it is joined
// to a request path.
bool valid_device_id(std::string_view id) { return !id.empty() && id.size() <= 64 && !has_bad_id_char(id); }


std::optional<std::string> parse_private_ipv4(std::string_view text) {
  unsigned octets[4];
  std::size_t part = 0, pos = 0;
  for (; part < 4; ++part) {
    std::size_t end = text.find('.', pos);
    // The last part runs to the end of the text, so a fifth part is not overlooked: "10.0.0.1.2"
    // leaves "1.2" here, and its dot fails the digit test.
    if (part == 3) end = text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(pos, end - pos);
    // Three digits at most keep n at 999 or below, so the sum cannot overflow before the range
    // test.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    // "0" passes but "010" does not, since some readers take a leading zero as octal.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    unsigned n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 255) return std::nullopt;
    octets[part] = n;
    pos = end + 1;
  }
  // The mask keeps the upper four bits of the second octet: 172.20 gives 16 and passes, 172.32
  // gives 32 and does not.
  bool is_private = octets[0] == 10 || (octets[0] == 172 && (octets[1] & 0xF0) == 16) ||
                    (octets[0] == 192 && octets[1] == 168);
  if (!is_private) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

// Only a valid id is required. Other fields that cannot be read fall back to empty, none or, for
// the name, the start of the id.
std::optional<ConnectDevice> parse_connect_device(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  const json::string* id = answer_string(*o, "id");
  if (!id || !valid_device_id(*id)) return std::nullopt;
  ConnectDevice d;
  d.id = std::string(*id);
  const json::string* name = answer_string(*o, "name");
  d.name = name && !name->empty() ? std::string(*name) : std::string(text::first_chars(d.id, 8));
  if (const json::string* os = answer_string(*o, "os")) d.os = std::string(*os);
  if (const json::string* key = answer_string(*o, "policy_key")) d.policy_key = std::string(*key);
  // An address that is not private leaves this field unset and does not drop the device.
  if (const json::string* lan = answer_string(*o, "lan_address")) d.lan_address = parse_private_ipv4(*lan);
  // The number may be held as signed or unsigned, so both are read; a negative or fractional age
  // leaves the field unset.
  if (const json::value* seen = o->if_contains("lan_seen_s_ago")) {
    if (seen->is_uint64()) d.lan_seen_s_ago = seen->get_uint64();
    else if (seen->is_int64() && seen->get_int64() >= 0) d.lan_seen_s_ago = static_cast<std::uint64_t>(seen->get_int64());
  }
  return d;
}

// Unusable entries are skipped one by one, so an empty device list is still a valid result,
// distinct from none. The "self" part is optional.
std::optional<ConnectDevices> parse_connect_devices(const json::value& v) {
  const json::object* o = v.if_object();
  const json::value* list = o ? o->if_contains("devices") : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  ConnectDevices out;
  for (const json::value& el : list->get_array())
    if (auto d = parse_connect_device(el)) out.devices.push_back(std::move(*d));
  if (const json::value* self = o->if_contains("self"); self && self->is_object()) {
    if (const json::string* id = answer_string(self->get_object(), "id")) out.self_id = std::string(*id);
    if (const json::string* name = answer_string(self->get_object(), "name")) out.self_name = std::string(*name);
  }
  return out;
}


std::optional<ApprovalItem> find_approval_item(const json::value& list, std::string_view id) {
  const json::object* o = answer_entry(list, id);
  if (!o) return std::nullopt;
  ApprovalItem it;
  it.id = std::string(id);
  it.caller = answer_text(*o, "caller");
  it.scope = answer_text(*o, "scope");
  it.endpoint = answer_text(*o, "endpoint");
  it.summary = answer_text(*o, "summary");
  it.detail = answer_text(*o, "detail");
  it.requester_kind = answer_text(*o, "requester_kind");
  // Kept optional, unlike the fields above, so that a missing requester can be told from an empty
  // one.
  if (const json::value* v = o->if_contains("requester_device"); v && v->is_string())
    it.requester_device = std::string(v->get_string());
  return it;
}

// Only a text equal to the whole placeholder counts as hidden, not one that merely contains it.
bool approval_text_hidden(const ApprovalItem& item) {
  return item.endpoint.empty() || item.summary == kHiddenApprovalText || item.detail == kHiddenApprovalText;
}

// Counts characters, not bytes. The limits of 200 for the summary and 300 for the detail are the
// ones connect_path gives clean_label when it builds the dialog.
bool approval_text_too_long(const ApprovalItem& item) {
  if (text::count_chars(item.summary) > 200 || text::count_chars(item.endpoint) > 120) return true;
  // A detail that only repeats the summary is not shown a second time, so its length does not
  // matter.
  return text::trim_white_space(item.detail) != text::trim_white_space(item.summary) &&
         text::count_chars(item.detail) > 300;
}

// Answers false without a "connect" requester and a device id, and connect_path then refuses to
// approve. With both, a different id is enough, and the two endpoint forms pass whatever the id
// is.
bool approval_from_other_device(const ApprovalItem& item, std::string_view self_id) {
  if (item.requester_kind != "connect" || !item.requester_device) return false;
  return *item.requester_device != self_id || (item.endpoint.size() > 8 && item.endpoint.starts_with("/v1/code/")) ||
         item.endpoint == "/v1/stream/pair";
}

// The leading word stands in for an error code, because connect_path throws this text with an
// empty one.
std::string approve_on_device_text(std::string_view message, std::string_view device) {
  return fmt::format("approve_on_device: {} Decide it on {} itself.", message, device);
}

// The cases run from specific to general, and each result starts with its own code word. A 500
// without usable fields ends as "http_500: J8 on this computer answered 500".
std::string sign_error_text(unsigned status, const json::value& answer, std::string_view device) {
  std::string error, message;
  if (const json::object* o = answer.if_object()) {
    error = answer_text(*o, "error");
    message = text::clean_label(answer_text(*o, "message"), 300);
  }
  if (error == "presence_required") return "cancelled: you did not confirm it on this computer, so nothing was approved";
  // Without a message there is nothing to quote, so these statuses then fall through to the
  // general text. Trailing dots go because the sentence continues after the quote.
  if ((status == 400 || status == 403 || status == 404) && !message.empty())
    return approve_on_device_text(fmt::format("J8 on this computer would not sign it ({}).", without_trailing_dots(message)), device);
  if (status == 503)
    return "unreachable: " + (message.empty() ? fmt::format("J8 on this computer could not reach {}", device) : message);
  return fmt::format("{}: {}", error.empty() ? fmt::format("http_{}", status) : error,
                     message.empty() ? fmt::format("J8 on this computer answered {}", status) : message);
}


// Only the first line with each label counts: the seen flags are set even if its value is
// unusable, so a later line cannot replace it.
JoinOutput parse_join_output(std::string_view out) {
  JoinOutput o;
  bool name_seen = false, check_seen = false, print_seen = false;
  // Moves end only past whole characters that are not white space, so a multi-byte character is
  // never cut.
  auto first_word = [](std::string_view s) -> std::optional<std::string> {
    s = text::trim_white_space(s);
    std::size_t end = 0;
    while (end < s.size()) {
      std::size_t at = end;
      if (text::is_white_space(text::decode_utf8_at(s, at))) break;
      end = at;
    }
    if (end == 0) return std::nullopt;
    return std::string(s.substr(0, end));
  };
  std::size_t pos = 0;
  while (pos <= out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (!name_seen && line.starts_with("This computer:")) {
      name_seen = true;
      // Keeps the rest of the line, not just one word, because a computer name may contain spaces.
      std::string_view rest = text::trim_white_space(line.substr(14));
      if (!rest.empty()) o.name = std::string(rest);
    } else if (!check_seen && line.starts_with("Check code:")) {
      check_seen = true;
      // "Check code: A1b2 (compare)" gives "A1b2". Anything but four ASCII letters or digits
      // leaves check unset, which account_join reports as a failure.
      auto word = first_word(line.substr(11));
      bool ok = word && word->size() == 4;
      for (char c : word.value_or("")) ok = ok && is_alnum(c);
      if (ok) o.check = word;
    } else if (!print_seen && line.starts_with("Fingerprint:")) {
      print_seen = true;
      o.fingerprint = first_word(line.substr(12));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return o;
}


// The tests run in a fixed order: symbols, length, last symbol, padding. A text with several
// faults reports the first of them, and the empty text has none.
std::optional<std::string> base64_refusal(std::string_view text) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // From the first "=" on, only "=" may follow: "QQ=x" is refused for symbol 120 at offset 3.
  std::size_t pad_at = text.find('=');
  std::size_t data_end = pad_at == std::string_view::npos ? text.size() : pad_at;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (i < data_end && value(c) < 0) return fmt::format("Invalid symbol {}, offset {}.", c, i);
    if (i >= data_end && c != '=') return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  // One symbol left over carries 6 bits, too few for a byte: "QUJDR" has 5 symbols and is refused.
  if (data_end % 4 == 1) return fmt::format("Invalid input length: {}", text.size());
  std::size_t pads = text.size() - data_end;
  // Two leftover symbols need two "=", three need one, and a full group needs none.
  std::size_t want = data_end % 4 == 0 ? 0 : 4 - data_end % 4;
  if (data_end > 0 && data_end % 4 != 0) {
    // Bits after the last whole byte must be zero.
    unsigned char last = static_cast<unsigned char>(text[data_end - 1]);
    // Two leftover symbols hold 12 bits for one byte, so the low 4 must be zero; three hold 18
    // bits for two bytes, so the low 2 must be. In "QQ==" the last Q is 16 and passes; in "QR=="
    // the R is 17 and is refused as symbol 82, offset 1.
    int bits = value(last);
    bool clean = data_end % 4 == 2 ? (bits & 0x0F) == 0 : (bits & 0x03) == 0;
    if (!clean) return fmt::format("Invalid last symbol {}, offset {}.", last, data_end - 1);
  }
  if (pads != want) return std::string("Invalid padding");
  return std::nullopt;
}


}  // namespace j8::app::bridge
