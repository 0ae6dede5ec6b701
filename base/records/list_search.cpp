#include "base/records/list_search.hpp"

#include <cctype>

#include "base/text/label.hpp"

namespace j8::records {

const StreamClient* find_paired_client(std::span<const StreamClient> clients, std::string_view uuid) {
  for (const auto& c : clients) {
    if (c.uuid == uuid) return &c;
  }
  return nullptr;
}

const StreamClient* find_paired_client_by_tag(std::span<const StreamClient> clients, std::string_view tag) {
  for (const auto& c : clients) {
    if (text::sanitize_label(c.name).ends_with(tag)) return &c;
  }
  return nullptr;
}

std::optional<std::string> device_tag(std::string_view label) {
  constexpr std::string_view kPrefix = "connect:";
  auto at = label.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view hex = label.substr(at + kPrefix.size());
  if (hex.size() < 8) return std::nullopt;
  hex = hex.substr(0, 8);
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return "(" + std::string(hex) + ")";
}

}  // namespace j8::records
