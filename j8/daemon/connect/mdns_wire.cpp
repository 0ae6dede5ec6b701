/*
 * Turns DNS packets into Message values and builds the queries and responses to send. decode()
 * walks one packet front to back through a Reader, whose number and name reads check the bounds
 * and return false when bytes run out, so the whole packet is rejected at the first malformed
 * part. The encoders append big-endian fields to a byte vector and write names in full, without
 * compression pointers.
 */
#include "j8/daemon/connect/mdns_wire.hpp"

namespace j8::daemon::connect::mdns {

namespace {

constexpr int kMaxJumps = 16;
constexpr std::size_t kMaxNameLength = 255;
// Bounds both the entries a packet may claim in its header and the strings in one TXT record.
constexpr std::size_t kMaxEntries = 256;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > p_.size()) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (pos_ + 4 > p_.size()) return false;
    v = std::uint32_t(p_[pos_]) << 24 | std::uint32_t(p_[pos_ + 1]) << 16 | std::uint32_t(p_[pos_ + 2]) << 8 |
        std::uint32_t(p_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  // A name at the current position, following compression pointers.
  bool name(std::string& out) {
    out.clear();
    std::size_t at = pos_;
    std::optional<std::size_t> resume;
    for (int jumps = 0;;) {
      if (at >= p_.size()) return false;
      std::uint8_t len = p_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= p_.size() || ++jumps > kMaxJumps) return false;
        // Reading resumes behind the name's first pointer, however many jumps follow: a pointer at
        // offset 40 leaves the reader at 42.
        if (!resume) resume = at + 2;
        // The low six bits and the next byte form the offset: c0 0c gives 12.
        std::size_t target = std::size_t(len & 0x3f) << 8 | p_[at + 1];
        if (target >= at) return false;  // only backwards: no loops
        at = target;
        continue;
      }
      // Only lengths with both top bits clear are labels, so len is at most 63 below.
      if (len & 0xc0) return false;
      if (len == 0) {
        pos_ = resume ? *resume : at + 1;
        return true;
      }
      if (at + 1 + len > p_.size()) return false;
      if (!out.empty()) out += '.';
      for (std::size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(p_[at + 1 + i]);
        // Lowers ASCII letters only, so names that differ just in their case compare equal.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (out.size() > kMaxNameLength) return false;
      at += 1 + len;
    }
  }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  std::span<const std::uint8_t> bytes() const { return p_; }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// Names are read against the whole packet, since their pointers lead to earlier bytes, but the
// reader must still end up within the record's data. The class is read and not kept.
bool read_record(Reader& r, Record& rec) {
  std::uint16_t cls = 0, len = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(len)) return false;
  std::size_t start = r.pos();
  if (start + len > r.bytes().size()) return false;
  std::size_t end = start + len;
  switch (rec.type) {
    case kTypePtr:
      if (!r.name(rec.target) || r.pos() > end) return false;
      break;
    case kTypeSrv: {
      std::uint16_t prio = 0, weight = 0;
      if (!r.u16(prio) || !r.u16(weight) || !r.u16(rec.port) || !r.name(rec.target) || r.pos() > end) return false;
      break;
    }
    case kTypeTxt: {
      std::size_t at = start;
      while (at < end) {
        std::size_t n = r.bytes()[at];
        if (at + 1 + n > end || rec.txt.size() >= kMaxEntries) return false;
        rec.txt.emplace_back(reinterpret_cast<const char*>(r.bytes().data() + at + 1), n);
        at += 1 + n;
      }
      break;
    }
    case kTypeA: {
      std::uint32_t v = 0;
      if (len != 4 || !r.u32(v)) return false;
      rec.ipv4 = v;
      break;
    }
    default:
      break;
  }
  // Moves past whatever the case left unread, including all the data of a type not handled here,
  // so the next record starts in the right place.
  r.seek(end);
  return true;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes each label behind its length, then a closing zero: a.local becomes 1 a 5 local 0. Labels
// are cut to 63 bytes, as a larger length would run into the two top bits that a label must leave
// clear.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    std::size_t n = std::min<std::size_t>(label.size(), 63);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(n));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

}  // namespace

std::optional<Message> decode(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return std::nullopt;
  Reader r(packet);
  std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
  // Rejects a packet by its claimed counts before anything is stored: 200 answers and 57
  // additional records make 257 and fail.
  if (std::size_t(qd) + an + ns + ar > kMaxEntries) return std::nullopt;
  Message m;
  m.response = flags & 0x8000;
  for (int i = 0; i < qd; ++i) {
    Question q;
    std::uint16_t cls = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  // Answer, authority and additional records go into one list in packet order, so callers cannot
  // tell the sections apart.
  for (int i = 0; i < an + ns + ar; ++i) {
    Record rec;
    if (!read_record(r, rec)) return std::nullopt;
    m.records.push_back(std::move(rec));
  }
  return m;
}

std::vector<std::uint8_t> encode_query(const std::string& name, std::uint16_t type) {
  std::vector<std::uint8_t> out;
  // The header has id 0, no flags and one question.
  for (std::uint16_t v : {0, 0, 1, 0, 0, 0}) put16(out, v);
  put_name(out, name);
  put16(out, type);
  put16(out, kClassIn);
  return out;
}

std::vector<std::uint8_t> encode_response(const std::vector<Record>& records) {
  std::vector<std::uint8_t> out;
  put16(out, 0);
  put16(out, 0x8400);  // response, authoritative
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  for (const auto& rec : records) {
    put_name(out, rec.name);
    put16(out, rec.type);
    // Unique records flush caches (RFC 6762 10.2); the shared PTR does not.
    put16(out, rec.type == kTypePtr ? kClassIn : static_cast<std::uint16_t>(kClassIn | 0x8000));
    put32(out, rec.ttl);
    // Built apart because its length goes out before it.
    std::vector<std::uint8_t> data;
    switch (rec.type) {
      case kTypePtr: put_name(data, rec.target); break;
      case kTypeSrv:
        put16(data, 0);
        put16(data, 0);
        put16(data, rec.port);
        put_name(data, rec.target);
        break;
      case kTypeTxt:
        for (const auto& s : rec.txt) {
          std::size_t n = std::min<std::size_t>(s.size(), 255);
          data.push_back(static_cast<std::uint8_t>(n));
          data.insert(data.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // TXT data holds at least one string, so an empty list is sent as one empty string, which
        // read_record gives back as one empty entry.
        if (rec.txt.empty()) data.push_back(0);
        break;
      case kTypeA:
        if (rec.ipv4) put32(data, *rec.ipv4);
        break;
      default: break;
    }
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

}  // namespace j8::daemon::connect::mdns
