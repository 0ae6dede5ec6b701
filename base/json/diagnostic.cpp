#include "base/json/diagnostic.hpp"

#include "base/json/read_error.hpp"
#include "base/json/writer.hpp"
#include "base/text/quote.hpp"

namespace j8::json {

Debug Debug::raw(std::string text) {
  Debug d;
  d.text_ = std::move(text);
  return d;
}

Debug Debug::text(std::string_view s) { return raw(text::debug_quoted(s)); }

Debug Debug::record(std::string name, std::vector<std::pair<std::string, Debug>> fields) {
  Debug d;
  d.kind_ = Kind::record;
  d.text_ = std::move(name);
  d.fields_ = std::move(fields);
  return d;
}

Debug Debug::tuple(std::string name, std::vector<Debug> values) {
  Debug d;
  d.kind_ = Kind::tuple;
  d.text_ = std::move(name);
  d.items_ = std::move(values);
  return d;
}

Debug Debug::list(std::vector<Debug> items) {
  Debug d;
  d.kind_ = Kind::list;
  d.items_ = std::move(items);
  return d;
}

Debug Debug::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return raw("Null");
    case boost::json::kind::bool_: return raw(v.get_bool() ? "Bool(true)" : "Bool(false)");
    case boost::json::kind::int64: return raw("Number(" + std::to_string(v.get_int64()) + ")");
    case boost::json::kind::uint64: return raw("Number(" + std::to_string(v.get_uint64()) + ")");
    case boost::json::kind::double_: return raw("Number(" + format_double(v.get_double()) + ")");
    case boost::json::kind::string:
      return tuple("String", {text(std::string_view(v.get_string().data(), v.get_string().size()))});
    case boost::json::kind::array: {
      std::vector<Debug> items;
      for (const auto& e : v.get_array()) items.push_back(value(e));
      Debug d = list(std::move(items));
      d.text_ = "Array ";
      return d;
    }
    case boost::json::kind::object: {
      Debug d;
      d.kind_ = Kind::map;
      d.text_ = "Object ";
      for (const auto& kv : v.get_object()) {
        d.fields_.emplace_back(text::debug_quoted(std::string_view(kv.key().data(), kv.key().size())), value(kv.value()));
      }
      return d;
    }
  }
  return raw("Null");
}

namespace {
void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 4, ' ');
}
}  // namespace

void Debug::render(std::string& out, bool pretty, int indent) const {
  switch (kind_) {
    case Kind::raw: out += text_; return;
    case Kind::record:
    case Kind::map: {
      out += text_;
      if (fields_.empty()) {
        if (kind_ == Kind::map) out += "{}";
        return;
      }
      out += kind_ == Kind::record ? " {" : "{";
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (pretty) {
          newline(out, indent + 1);
        } else {
          out += i == 0 ? (kind_ == Kind::record ? " " : "") : ", ";
        }
        out += fields_[i].first;
        out += ": ";
        fields_[i].second.render(out, pretty, indent + 1);
        if (pretty) out += ',';
      }
      if (pretty) {
        newline(out, indent);
      } else if (kind_ == Kind::record) {
        out += ' ';
      }
      out += '}';
      return;
    }
    case Kind::tuple:
    case Kind::list: {
      out += text_;
      if (kind_ == Kind::tuple && items_.empty()) return;
      out += kind_ == Kind::tuple ? '(' : '[';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (pretty) {
          newline(out, indent + 1);
        } else if (i > 0) {
          out += ", ";
        }
        items_[i].render(out, pretty, indent + 1);
        if (pretty) out += ',';
      }
      if (pretty && !items_.empty()) newline(out, indent);
      out += kind_ == Kind::tuple ? ')' : ']';
      return;
    }
  }
}

std::string Debug::compact() const {
  std::string out;
  render(out, false, 0);
  return out;
}

std::string Debug::pretty() const {
  std::string out;
  render(out, true, 0);
  return out;
}

}  // namespace j8::json
