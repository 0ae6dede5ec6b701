/*
 * Reads roster devices from parsed JSON and extracts display text from a join request's origin.
 */
#include "base/device_records/device.hpp"

#include "base/text/escape.hpp"

namespace j8::device_records {

Device read_device(const boost::json::value& v) { return json::from_value<Device>(v); }

std::optional<std::string> requested_from_part(const boost::json::object* requested_from, std::string_view name) {
  if (requested_from == nullptr) return std::nullopt;
  const auto* m = requested_from->if_contains(name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  // Emptiness is tested after escaping, on the text that would be shown, so a returned part is
  // never empty.
  std::string part = text::escape_untrusted(std::string_view(m->get_string()));
  if (part.empty()) return std::nullopt;
  return part;
}

}  // namespace j8::device_records
