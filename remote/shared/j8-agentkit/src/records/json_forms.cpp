/*
 * Reads and writes JSON values kept as raw text, and objects reduced to their member names. For
 * raw values, parse_record_into puts its input in the per-thread slot behind current_text; cut_raw
 * then lets the reader skip one value and cuts the same span from the slot. The slot must hold the
 * very text the reader walks, since only offsets link them. Key sets need no slot.
 */
#include "remote/shared/j8-agentkit/src/records/json_forms.hpp"

#include "base/json/writer.hpp"

namespace j8::agentkit::records_detail {

std::string_view& current_text() {
  thread_local std::string_view text;
  return text;
}

std::string_view cut_raw(j8::json::Reader& r) {
  int c = r.peek_ws();
  if (c < 0) r.fail_peek(j8::json::SyntaxCode::eof_value);
  // Taken after peek_ws, so blanks before the value stay out of the cut.
  std::size_t start = r.offset();
  r.skip_value();
  std::string_view text = current_text();
  // Only parse_record sets the text; any other reader of these forms is a
  // programming fault, refused rather than cut from the wrong bytes.
  if (r.offset() > text.size()) r.fail_data("a raw JSON value read outside parse_record");
  return text.substr(start, r.offset() - start);
}

}  // namespace j8::agentkit::records_detail

namespace j8::json::detail {

using agentkit::KeySet;
using agentkit::RawJson;
using agentkit::RawJsonView;

void Io<RawJson>::read(const boost::json::value& v, RawJson& out, std::string_view) {
  // A tree no longer has the source's spacing, so the text is made anew in compact form.
  out.text = write_compact(v);
}
void Io<RawJson>::write(Writer& w, const RawJson& v) { w.value(parse_value(v.text)); }
boost::json::value Io<RawJson>::to_value(const RawJson& v) { return parse_value(v.text); }

void Io<RawJsonView>::read(const boost::json::value&, RawJsonView&, std::string_view) {
  fail_tree("a raw JSON view is read from text only");
}
void Io<RawJsonView>::write(Writer& w, const RawJsonView& v) { w.value(parse_value(v.text)); }
boost::json::value Io<RawJsonView>::to_value(const RawJsonView& v) { return parse_value(v.text); }

namespace {
void settle(KeySet& out) {
  // Sorting must come first, as unique drops only neighbouring repeats: b, a, b becomes a, b.
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
}
}  // namespace

void Io<KeySet>::read(Reader& r, KeySet& out, std::string_view exp) {
  int c = r.peek_ws();
  if (c < 0) r.fail_peek(SyntaxCode::eof_value);
  if (c != '{') r.invalid_type(exp.empty() ? expecting() : exp);
  r.enter();
  r.eat();
  out.names.clear();
  bool first = true;
  std::string scratch;
  while (r.next_key(first)) {
    // Each name is copied, because `scratch` is used again for the next key.
    out.names.emplace_back(r.read_string(scratch));
    r.colon();
    r.skip_value();
  }
  r.end_map();
  r.leave();
  settle(out);
}

void Io<KeySet>::read(const boost::json::value& v, KeySet& out, std::string_view exp) {
  if (!v.is_object()) invalid_type_tree(v, exp.empty() ? expecting() : exp);
  out.names.clear();
  for (const auto& kv : v.get_object()) out.names.emplace_back(kv.key());
  settle(out);
}

// Values were never kept, so each name gets null; reading the result gives an equal KeySet.
void Io<KeySet>::write(Writer& w, const KeySet& v) {
  w.begin_object();
  for (const auto& n : v.names) {
    w.key(n);
    w.null();
  }
  w.end_object();
}

boost::json::value Io<KeySet>::to_value(const KeySet& v) {
  boost::json::object o;
  for (const auto& n : v.names) o.emplace(n, nullptr);
  return o;
}

}  // namespace j8::json::detail
