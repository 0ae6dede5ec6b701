#include "j8/cli/shared/json_entries.hpp"

#include <boost/json.hpp>

#include "base/text/escape.hpp"

namespace j8::cli {

namespace {

// A member counts only when it is a JSON string.
const boost::json::string* text_member(const boost::json::value& v, std::string_view name) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return nullptr;
  const auto* m = obj->if_contains(name);
  return m == nullptr ? nullptr : m->if_string();
}

std::string text_or_empty(const boost::json::value& v, std::string_view name) {
  const auto* s = text_member(v, name);
  return s ? std::string(*s) : std::string();
}

}  // namespace

std::optional<records::DoctorCheck> doctor_check_from_json(const boost::json::value& v) {
  const auto* status = text_member(v, "status");
  if (status == nullptr) return std::nullopt;
  const auto* id = text_member(v, "id");
  if (id == nullptr) return std::nullopt;
  const auto* label = text_member(v, "label");
  if (label == nullptr) return std::nullopt;
  records::DoctorCheck c;
  using records::CheckStatus;
  c.status = *status == "ok" ? CheckStatus::ok
             : *status == "warn" ? CheckStatus::warn
             : *status == "fail" ? CheckStatus::fail
                                 : CheckStatus::unknown;
  c.id = std::string(*id);
  c.label = std::string(*label);
  c.detail = text_or_empty(v, "detail");
  c.fix = text_or_empty(v, "fix");
  return c;
}

std::vector<records::DoctorCheck> doctor_checks_from_json(const boost::json::value& report) {
  std::vector<records::DoctorCheck> out;
  const auto* obj = report.if_object();
  if (obj == nullptr) return out;
  const auto* checks = obj->if_contains("checks");
  if (checks == nullptr || !checks->is_array()) return out;
  for (const auto& element : checks->get_array())
    if (auto c = doctor_check_from_json(element)) out.push_back(std::move(*c));
  return out;
}

std::optional<records::StreamClient> stream_client_from_json(const boost::json::value& v) {
  const auto* uuid = text_member(v, "uuid");
  if (uuid == nullptr) return std::nullopt;
  records::StreamClient c;
  c.uuid = std::string(*uuid);
  c.name = text_or_empty(v, "name");
  const auto* enabled = v.get_object().if_contains("enabled");
  c.enabled = enabled == nullptr || !enabled->is_bool() || enabled->get_bool();
  return c;
}

}  // namespace j8::cli
