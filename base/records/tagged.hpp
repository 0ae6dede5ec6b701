// Internally tagged variants: a wrapper struct `W { std::variant<A...> value; }`
// whose alternatives are records, written as one object with the tag member
// first, then the alternative's members. Read from an object (the tag anywhere
// in it, members of the alternative checked for duplicates) or from an array
// (the tag first, then the members by position).
//
//   template <> struct j8::records::Tagged<W> {
//     static constexpr std::string_view name = "AgentEvent";   // "internally tagged enum AgentEvent"
//     static constexpr std::string_view tag = "t";
//     static constexpr std::array<std::string_view, N> tags = {...};  // in variant order
//   };
//
// Each alternative's Record name reads "variant W::Alt" so that the array
// form's length failure says "struct variant W::Alt with n elements".
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json/record.hpp"

namespace j8::records {

template <class W>
struct Tagged;

template <class W>
concept TaggedType = requires { Tagged<W>::tags; Tagged<W>::tag; Tagged<W>::name; };

namespace tagged_detail {

template <class W>
using Variant = decltype(W::value);

template <class W>
constexpr std::size_t count() {
  return std::variant_size_v<Variant<W>>;
}

std::string expecting(std::string_view name);
std::string index_expectation(std::size_t count);

// The variant index named by a tag value: a string among `tags`, or an
// integer below their count.
std::size_t tag_index(const boost::json::value& tag, std::span<const std::string_view> tags);

template <class W, std::size_t I = 0>
void emplace_from(std::size_t index, W& out, const boost::json::value& v) {
  if constexpr (I < count<W>()) {
    if (index == I) {
      using A = std::variant_alternative_t<I, Variant<W>>;
      out.value.template emplace<I>(j8::json::from_value<A>(v));
      return;
    }
    emplace_from<W, I + 1>(index, out, v);
  }
}

template <class A>
bool is_member_of(std::string_view key) {
  bool found = false;
  j8::json::for_each_member<A>([&](const auto& f) { found = found || f.matches(key); });
  return found;
}

template <class W, std::size_t I = 0>
bool is_member_of_index(std::size_t index, std::string_view key) {
  if constexpr (I < count<W>()) {
    if (index == I) return is_member_of<std::variant_alternative_t<I, Variant<W>>>(key);
    return is_member_of_index<W, I + 1>(index, key);
  }
  return false;
}

template <class W>
void read_tree(const boost::json::value& v, W& out) {
  using T = Tagged<W>;
  const std::span<const std::string_view> tags(T::tags.data(), T::tags.size());
  if (v.is_object()) {
    const auto& o = v.get_object();
    const auto* tag = o.if_contains(T::tag);
    if (!tag) j8::json::detail::fail_tree(j8::json::missing_field_text(T::tag));
    emplace_from(tag_index(*tag, tags), out, v);
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) j8::json::detail::fail_tree(j8::json::missing_field_text(T::tag));
    boost::json::array rest(a.begin() + 1, a.end());
    emplace_from(tag_index(a[0], tags), out, boost::json::value(std::move(rest)));
  } else {
    j8::json::detail::invalid_type_tree(v, expecting(T::name));
  }
}

// From text: an object is gathered member by member, so that a member given
// twice is still seen, then read as a tree.
template <class W>
void read_text(j8::json::Reader& r, W& out) {
  using T = Tagged<W>;
  const std::span<const std::string_view> tags(T::tags.data(), T::tags.size());
  int c = r.peek_ws();
  if (c == '[') {
    boost::json::value v = r.read_value();
    try {
      read_tree(v, out);
    } catch (const j8::json::ReadError& e) {
      r.fail_data(e.message());
    }
    return;
  }
  if (c != '{') {
    if (c < 0) r.fail_peek(j8::json::SyntaxCode::eof_value);
    r.invalid_type(expecting(T::name));
  }
  r.enter();
  r.eat();
  std::vector<std::pair<std::string, boost::json::value>> members;
  bool first = true;
  std::string scratch;
  while (r.next_key(first)) {
    std::string key(r.read_string(scratch));
    r.colon();
    members.emplace_back(std::move(key), r.read_value());
  }
  r.end_map();
  r.leave();
  boost::json::object o;
  o.reserve(members.size());
  const boost::json::value* tag = nullptr;
  for (auto& [key, value] : members) {
    if (key == T::tag) {
      if (tag) r.fail_data(j8::json::duplicate_field_text(T::tag));
      tag = &value;
    }
  }
  if (!tag) r.fail_data(j8::json::missing_field_text(T::tag));
  try {
    std::size_t index = tag_index(*tag, tags);
    for (auto& [key, value] : members) {
      if (o.contains(key)) {
        if (key != T::tag && is_member_of_index<W>(index, key)) {
          r.fail_data(j8::json::duplicate_field_text(key));
        }
        continue;
      }
      o.emplace(key, std::move(value));
    }
    read_tree(boost::json::value(std::move(o)), out);
  } catch (const j8::json::ReadError& e) {
    if (e.line() > 0) throw;
    r.fail_data(e.message());
  }
}

template <class A>
void write_members(j8::json::Writer& w, const A& a) {
  j8::json::for_each_member<A>([&](const auto& f) {
    const auto& m = a.*(f.ptr);
    if (j8::json::detail::skip_field(f, m)) return;
    w.key(f.name);
    j8::json::detail::write_field(w, f, m);
  });
}

template <class A>
void add_members(boost::json::object& o, const A& a) {
  j8::json::for_each_member<A>([&](const auto& f) {
    const auto& m = a.*(f.ptr);
    if (j8::json::detail::skip_field(f, m)) return;
    o.emplace(f.name.view(), j8::json::detail::field_value(f, m));
  });
}

}  // namespace tagged_detail

// The tag of the variant a value holds.
template <TaggedType W>
std::string_view tag_of(const W& w) {
  return Tagged<W>::tags[w.value.index()];
}

}  // namespace j8::records

template <j8::records::TaggedType W>
struct j8::json::detail::Io<W> {
  static std::string expecting() { return j8::records::tagged_detail::expecting(j8::records::Tagged<W>::name); }
  static void read(j8::json::Reader& r, W& out, std::string_view = {}) { j8::records::tagged_detail::read_text(r, out); }
  static void read(const boost::json::value& v, W& out, std::string_view = {}) {
    j8::records::tagged_detail::read_tree(v, out);
  }
  static void write(j8::json::Writer& w, const W& v) {
    w.begin_object();
    w.key(j8::records::Tagged<W>::tag);
    w.string(j8::records::tag_of(v));
    std::visit([&](const auto& a) { j8::records::tagged_detail::write_members(w, a); }, v.value);
    w.end_object();
  }
  static boost::json::value to_value(const W& v) {
    boost::json::object o;
    o.emplace(j8::records::Tagged<W>::tag, j8::records::tag_of(v));
    std::visit([&](const auto& a) { j8::records::tagged_detail::add_members(o, a); }, v.value);
    return o;
  }
};
