// A record kept packed into one byte string between its uses: the
// import holds a cursor's facts for every file it has read, where the
// record itself (a std::optional<std::string> is 40 bytes, most of them
// empty) cost twice what its values do. Members of the record's JSON form
// only, each of one of the kinds below; JSON reads and writes it as the
// record itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"

namespace j8::device_records {

template <class A>
class PackedRecord {
 public:
  PackedRecord() : PackedRecord(A{}) {}
  explicit PackedRecord(const A& a) {
    std::apply([&](const auto&... f) { (put(a.*(f.ptr)), ...); }, json::Record<A>::members);
    bytes_.shrink_to_fit();
  }
  A unpack() const {
    A a{};
    std::string_view in = bytes_;
    std::apply([&](const auto&... f) { (take(in, a.*(f.ptr)), ...); }, json::Record<A>::members);
    return a;
  }
  bool operator==(const PackedRecord&) const = default;

 private:
  void varint(std::uint64_t n) {
    while (n >= 0x80) {
      bytes_.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    bytes_.push_back(static_cast<char>(n));
  }
  static std::uint64_t varint(std::string_view& in) {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      auto b = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return n;
    }
  }
  // Present optionals as 1 and their value, absent ones as 0.
  void put(const std::optional<std::string>& s) {
    bytes_.push_back(s ? 1 : 0);
    if (!s) return;
    varint(s->size());
    bytes_.append(*s);
  }
  void put(const std::optional<std::int64_t>& v) {
    bytes_.push_back(v ? 1 : 0);
    if (v) varint(static_cast<std::uint64_t>(*v));
  }
  void put(std::uint64_t v) { varint(v); }
  template <class M>
  void put(const M&) {
    static_assert(sizeof(M) == 0, "a member kind PackedRecord does not pack");
  }
  static void take(std::string_view& in, std::optional<std::string>& s) {
    bool present = in.front() != 0;
    in.remove_prefix(1);
    if (!present) return;
    auto n = static_cast<std::size_t>(varint(in));
    s.emplace(in.substr(0, n));
    in.remove_prefix(n);
  }
  static void take(std::string_view& in, std::optional<std::int64_t>& v) {
    bool present = in.front() != 0;
    in.remove_prefix(1);
    if (present) v = static_cast<std::int64_t>(varint(in));
  }
  static void take(std::string_view& in, std::uint64_t& v) { v = varint(in); }

  std::string bytes_;
};

}  // namespace j8::device_records

template <class A>
struct j8::json::Codec<j8::device_records::PackedRecord<A>> {
  using Wire = A;
  static j8::device_records::PackedRecord<A> decode(A&& a) { return j8::device_records::PackedRecord<A>(a); }
  static A encode(const j8::device_records::PackedRecord<A>& p) { return p.unpack(); }
};
