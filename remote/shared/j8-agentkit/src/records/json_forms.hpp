// Value forms the agents' records need beyond the strict reader's own: a
// value kept as its exact JSON text (owned or viewed), an object's member
// names with the values passed over unread, and a record that must be an
// object (no array form). Records holding the raw-text forms are read with
// parse_record, which tells those forms what text they are cut from.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"

namespace j8::agentkit {

// A value as it stands in the text, white space inside it included.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};
// The same, pointing into the text read; it must not outlive that text.
struct RawJsonView {
  std::string_view text;
  bool operator==(const RawJsonView&) const = default;
};

// A JSON string's text, decoded: a view into the text read where the
// string holds no escape (no copy: the import reads a few of these on
// every transcript line), else its own copy. A view must not outlive the
// text read.
struct TextView {
  std::string_view text;
  std::string decoded;
  bool owned = false;
  std::string_view view() const { return owned ? std::string_view(decoded) : text; }
  friend bool operator==(const TextView& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const TextView& a, const TextView& b) { return a.view() == b.view(); }
};

// An object's member names, sorted by bytes, each once.
struct KeySet {
  std::vector<std::string> names;
  bool operator==(const KeySet&) const = default;
};

// T's object form only.
template <class T>
struct ObjectOnly {
  T value;
  const T* operator->() const { return &value; }
  const T& operator*() const { return value; }
};

namespace records_detail {
// The text the current parse_record reads (one per thread).
std::string_view& current_text();
std::string_view cut_raw(j8::json::Reader& r);
}  // namespace records_detail

// T from the whole text into `out`, which must be as T{} leaves it; only
// JSON white space may follow the value. Throws j8::json::ReadError.
template <class T>
void parse_record_into(std::string_view text, T& out) {
  auto& slot = records_detail::current_text();
  std::string_view saved = slot;
  slot = text;
  struct Restore {
    std::string_view& slot;
    std::string_view saved;
    ~Restore() { slot = saved; }
  } restore{slot, saved};
  j8::json::Reader r(text);
  j8::json::detail::Io<T>::read(r, out);
  r.finish();
}

// The same, returned.
template <class T>
T parse_record(std::string_view text) {
  T out{};
  parse_record_into(text, out);
  return out;
}

}  // namespace j8::agentkit

namespace j8::json::detail {

template <>
struct Io<agentkit::RawJson> {
  static std::string_view expecting() { return "any valid JSON value"; }
  static void read(Reader& r, agentkit::RawJson& out, std::string_view = {}) {
    out.text = std::string(agentkit::records_detail::cut_raw(r));
  }
  static void read(const boost::json::value& v, agentkit::RawJson& out, std::string_view = {});
  static void write(Writer& w, const agentkit::RawJson& v);
  static boost::json::value to_value(const agentkit::RawJson& v);
};

template <>
struct Io<agentkit::RawJsonView> {
  static std::string_view expecting() { return "any valid JSON value"; }
  static void read(Reader& r, agentkit::RawJsonView& out, std::string_view = {}) {
    out.text = agentkit::records_detail::cut_raw(r);
  }
  [[noreturn]] static void read(const boost::json::value&, agentkit::RawJsonView&, std::string_view = {});
  static void write(Writer& w, const agentkit::RawJsonView& v);
  static boost::json::value to_value(const agentkit::RawJsonView& v);
};

template <>
struct Io<agentkit::TextView> {
  static std::string_view expecting() { return Io<std::string>::expecting(); }
  static void read(Reader& r, agentkit::TextView& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c == '"') {
      std::string_view s = r.read_string(out.decoded);
      out.owned = s.data() == out.decoded.data();
      out.text = out.owned ? std::string_view() : s;
    } else if (c < 0) {
      r.fail_peek(SyntaxCode::eof_value);
    } else {
      r.invalid_type(exp.empty() ? expecting() : exp);
    }
  }
  static void read(const boost::json::value& v, agentkit::TextView& out, std::string_view exp = {}) {
    Io<std::string>::read(v, out.decoded, exp);
    out.owned = true;
    out.text = {};
  }
  static void write(Writer& w, const agentkit::TextView& v) { w.string(v.view()); }
  static boost::json::value to_value(const agentkit::TextView& v) { return boost::json::string(v.view()); }
};

template <>
struct Io<agentkit::KeySet> {
  static std::string_view expecting() { return "a map"; }
  static void read(Reader& r, agentkit::KeySet& out, std::string_view exp = {});
  static void read(const boost::json::value& v, agentkit::KeySet& out, std::string_view exp = {});
  static void write(Writer& w, const agentkit::KeySet& v);
  static boost::json::value to_value(const agentkit::KeySet& v);
};

template <class T>
struct Io<agentkit::ObjectOnly<T>> {
  static std::string expecting() { return expectation<T>(); }
  static void read(Reader& r, agentkit::ObjectOnly<T>& out, std::string_view exp = {}) {
    int c = r.peek_ws();
    if (c < 0) r.fail_peek(SyntaxCode::eof_value);
    if (c != '{') r.invalid_type(exp.empty() ? std::string_view(expecting()) : exp);
    Io<T>::read(r, out.value, exp);
  }
  static void read(const boost::json::value& v, agentkit::ObjectOnly<T>& out, std::string_view exp = {}) {
    if (!v.is_object()) invalid_type_tree(v, exp.empty() ? std::string_view(expecting()) : exp);
    Io<T>::read(v, out.value, exp);
  }
  static void write(Writer& w, const agentkit::ObjectOnly<T>& v) { Io<T>::write(w, v.value); }
  static boost::json::value to_value(const agentkit::ObjectOnly<T>& v) { return Io<T>::to_value(v.value); }
};

}  // namespace j8::json::detail
