// The control lines of `stream_command`: a new object of the members each
// command takes, checked, never the page's object passed through.
#include <map>

#include <boost/json.hpp>

#include "app/core/command.hpp"
#include "app/stream/stream.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::stream {

namespace json = boost::json;

namespace {

bool integer_in(const json::value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.as_int64();
  } else if (v.is_uint64()) {
    if (v.as_uint64() > static_cast<std::uint64_t>(hi)) return false;
    out = static_cast<std::int64_t>(v.as_uint64());
  } else {
    return false;
  }
  return out >= lo && out <= hi;
}

std::optional<double> number_of(const json::value& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  return std::nullopt;
}

std::string printable(std::string_view text, std::size_t most) {
  std::string out;
  std::size_t kept = 0, pos = 0;
  while (pos < text.size() && kept < most) {
    char32_t cp = text::decode_utf8_at(text, pos);
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    text::append_utf8(out, cp);
    ++kept;
  }
  return out;
}

json::object sorted(std::map<std::string, json::value> members) {
  json::object o;
  for (auto& [k, v] : members) o[k] = std::move(v);
  return o;
}

json::value display_object(const json::value& element) {
  if (!element.is_object()) throw CommandError("bad_request", "display id");
  const json::object& e = element.as_object();
  std::map<std::string, json::value> m;
  const json::value* id = e.if_contains("id");
  if (id != nullptr && (id->is_int64() || id->is_uint64() || id->is_double())) {
    m["id"] = *id;
  } else if (id != nullptr && id->is_string() && id->as_string().size() <= 64) {
    m["id"] = *id;
  } else {
    throw CommandError("bad_request", "display id");
  }
  const json::value* name = e.if_contains("name");
  m["name"] = name != nullptr && name->is_string() ? printable(name->as_string(), 80) : std::string();
  for (const char* k : {"x", "y", "w", "h"}) {
    std::int64_t v = 0;
    const json::value* p = e.if_contains(k);
    m[k] = p != nullptr && integer_in(*p, -999999, 999999, v) ? v : 0;
  }
  const json::value* hz = e.if_contains("refresh_hz");
  auto hz_n = hz != nullptr ? number_of(*hz) : std::nullopt;
  m["refresh_hz"] = hz_n && *hz_n >= 0 && *hz_n < 1000 ? json::value(*hz_n) : json::value(nullptr);
  const json::value* primary = e.if_contains("primary");
  m["primary"] = primary != nullptr && primary->is_bool() ? primary->as_bool() : false;
  const json::value* scale = e.if_contains("scale_factor");
  auto scale_n = scale != nullptr ? number_of(*scale) : std::nullopt;
  m["scale_factor"] = scale_n && *scale_n >= 0 && *scale_n < 16 ? *scale_n : 1.0;
  const json::value* sid = e.if_contains("stream_id");
  if (sid != nullptr && sid->is_string()) {
    if (!valid_display_id(sid->as_string())) throw CommandError("bad_request", "stream_id");
    m["stream_id"] = *sid;
  } else {
    m["stream_id"] = nullptr;
  }
  return sorted(std::move(m));
}

}  // namespace

bool valid_display_id(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" -_.:/\\").find(c) != std::string_view::npos;
  });
}

std::string stream_command_line(const json::value& command) {
  std::string cmd;
  const json::object* o = command.is_object() ? &command.as_object() : nullptr;
  if (o != nullptr) {
    if (const json::value* c = o->if_contains("cmd"); c != nullptr && c->is_string()) cmd = c->as_string();
  }
  std::map<std::string, json::value> m;
  m["cmd"] = cmd;
  auto member = [&](std::string_view k) -> const json::value* { return o ? o->if_contains(k) : nullptr; };
  auto boolean = [&](const char* k) {
    if (const json::value* v = member(k); v != nullptr && v->is_bool()) m[k] = v->as_bool();
  };
  if (cmd == "get_state" || cmd == "disconnect") {
  } else if (cmd == "show_menu") {
    boolean("visible");
  } else if (cmd == "show_stats") {
    boolean("enabled");
  } else if (cmd == "set_fullscreen") {
    boolean("fullscreen");
  } else if (cmd == "set_quality") {
    struct Limit {
      const char* name;
      std::int64_t lo, hi;
    };
    for (const Limit& l : {Limit{"width", 320, 7680}, Limit{"height", 200, 4320}, Limit{"fps", 10, 240},
                           Limit{"bitrate_kbps", 500, 500000}}) {
      const json::value* v = member(l.name);
      if (v == nullptr || v->is_null()) continue;
      std::int64_t n = 0;
      if (!integer_in(*v, l.lo, l.hi, n)) throw CommandError("bad_request", std::string(l.name) + " out of range");
      m[l.name] = n;
    }
    if (const json::value* c = member("codec"); c != nullptr && c->is_string()) {
      std::string_view codec = c->as_string();
      if (codec != "auto" && codec != "h264" && codec != "hevc" && codec != "av1") {
        throw CommandError("bad_request", "codec");
      }
      m["codec"] = codec;
    }
  } else if (cmd == "set_display") {
    const json::value* d = member("display");
    std::string display = d != nullptr && d->is_string() ? std::string(d->as_string()) : std::string();
    if (!display.empty() && display != "default" && !valid_display_id(display)) {
      throw CommandError("bad_request", "display");
    }
    m["display"] = display;
  } else if (cmd == "set_displays") {
    const json::value* list = member("displays");
    if (list == nullptr || !list->is_array()) throw CommandError("bad_request", "displays must be a list");
    if (list->as_array().size() > 16) throw CommandError("bad_request", "too many displays");
    json::array out;
    for (const json::value& e : list->as_array()) out.push_back(display_object(e));
    m["displays"] = std::move(out);
  } else {
    throw CommandError("bad_request", "unknown stream command");
  }
  return j8::json::write_compact(sorted(std::move(m)));
}

}  // namespace j8::app::stream
