#include "base/records/route_queries.hpp"

#include "base/error/error.hpp"

namespace j8::records {

std::uint64_t checked_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t max) {
  std::uint64_t v = limit.value_or(fallback);
  if (v < 1 || v > max) throw ApiError::bad_request("limit must be 1..=" + std::to_string(max));
  return v;
}

std::uint64_t clamped_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t max) {
  return std::clamp<std::uint64_t>(limit.value_or(fallback), 1, max);
}

std::uint16_t terminal_size(std::optional<std::uint16_t> v, std::uint16_t fallback) {
  return std::clamp<std::uint16_t>(v.value_or(fallback), 1, kTerminalMaxSize);
}

std::optional<CaptureKind> capture_kind_filter(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  if (*kind == "screenshot") return CaptureKind::screenshot;
  if (*kind == "recording") return CaptureKind::recording;
  throw ApiError::bad_request("kind must be screenshot or recording");
}

bool providers_refresh(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "true"); }
bool usage_refresh(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "yes" || *v == "true"); }

std::vector<std::string> include_words(const std::optional<std::string>& include) {
  std::vector<std::string> out;
  if (!include) return out;
  std::string_view rest = *include;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    std::size_t b = word.find_first_not_of(kBlank);
    word = b == std::string_view::npos ? std::string_view{} : word.substr(b, word.find_last_not_of(kBlank) - b + 1);
    out.emplace_back(word);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace j8::records
