#include "base/records/list_search.hpp"

#include <sys/stat.h>

#include "base/text/label.hpp"

namespace j8::records {

bool roster_lists_device_approved(const boost::json::value& devices, std::string_view id) {
  const auto* list = devices.if_array();
  if (!list) return false;
  for (const auto& d : *list) {
    const auto* obj = d.if_object();
    if (!obj) continue;
    const auto* i = obj->if_contains("id");
    const auto* s = obj->if_contains("status");
    if (i && s && i->is_string() && s->is_string() && i->get_string() == id && s->get_string() == "approved") {
      return true;
    }
  }
  return false;
}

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

namespace {
bool is_existing_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> candidates) {
  for (const auto& p : candidates) {
    if (is_existing_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> first_existing_file_in(std::span<const std::filesystem::path> folders,
                                                            std::string_view file_name) {
  for (const auto& folder : folders) {
    auto p = folder / file_name;
    if (is_existing_file(p)) return p;
  }
  return std::nullopt;
}

bool args_have_app_server(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "app-server") return true;
  }
  return false;
}

const AclEntry* first_foreign_write_entry(std::span<const AclEntry> entries, std::string_view current_user_sid,
                                          std::optional<std::string_view> system_sid,
                                          std::optional<std::string_view> admins_sid) {
  for (const auto& e : entries) {
    if ((e.mask & kForeignWriteMask) == 0) continue;
    if (e.sid == current_user_sid) continue;
    if (system_sid && e.sid == *system_sid) continue;
    if (admins_sid && e.sid == *admins_sid) continue;
    return &e;
  }
  return nullptr;
}

}  // namespace j8::records
