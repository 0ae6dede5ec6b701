#include "j8/client/refusal.hpp"

#include <fmt/core.h>

namespace j8::client {

Refusal explain_api_refusal(std::string_view device, std::string_view action, std::string_view text) {
  std::string l(text);
  for (auto& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto has = [&](std::string_view s) { return l.find(s) != std::string::npos; };
  if (has("approval_denied") || has("denied"))
    return {fmt::format("{}: a person on {} denied the request", action, device),
            fmt::format("Run it again and approve the request on {}.", device)};
  if (has("approval_timeout") || has("no one approved") || has("timed out"))
    return {fmt::format("{}: nobody on {} approved in time", action, device),
            fmt::format("Run it again and approve the request on {} (`j8 approvals approve <id>`).", device)};
  if (has("kill switch"))
    return {fmt::format("{}: the kill switch is engaged on {}", action, device),
            fmt::format("On {}: `j8 kill --off`", device)};
  if (has("refused") && has("forbidden"))
    return {fmt::format("{}: {}'s access policy refuses it", action, device), fmt::format("On {}: `j8 policy`", device)};
  return {fmt::format("{}: {}", action, text), std::nullopt};
}

}  // namespace j8::client
