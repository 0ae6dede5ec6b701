#include "j8/cli/shared/diagnostic_texts.hpp"

namespace j8::cli {

std::string api_failure_text(std::string_view device, std::uint16_t status, std::string_view code,
                             std::string_view message) {
  return std::string(device) + " refused (" + std::string(code) + "): " + std::string(message) + " (HTTP " +
         std::to_string(status) + ")";
}

ApiFailure::ApiFailure(std::string d, std::uint16_t s, std::string c, std::string m, boost::json::object e)
    : std::runtime_error(api_failure_text(d, s, c, m)),
      device(std::move(d)),
      status(s),
      code(std::move(c)),
      message(std::move(m)),
      extra(std::move(e)) {}

std::string integrity_text(std::string_view what) { return "integrity check failed: " + std::string(what); }

Integrity::Integrity(const std::string& what) : std::runtime_error(integrity_text(what)) {}

}  // namespace j8::cli
