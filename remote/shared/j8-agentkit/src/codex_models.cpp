/*
 * Turns the text of the models cache into a list in one pass. Text that does not parse, or has no
 * `models` array, gives an empty list; an entry that fails a check is skipped by itself and the
 * rest still count.
 */
#include "remote/shared/j8-agentkit/src/codex_models.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace j8::agentkit {

std::vector<CodexModel> codex_models_from_cache(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec);
  std::vector<CodexModel> out;
  if (ec || !v.is_object()) return out;
  const auto* models = v.get_object().if_contains("models");
  if (!models || !models->is_array()) return out;
  for (const auto& m : models->get_array()) {
    if (!m.is_object()) continue;
    const auto& o = m.get_object();
    const auto* slug = o.if_contains("slug");
    if (!slug || !slug->is_string()) continue;
    const auto* visibility = o.if_contains("visibility");
    // Only the text "hide" hides a model; one without `visibility`, or with another type there, is
    // listed.
    if (visibility && visibility->is_string() && visibility->get_string() == "hide") continue;
    CodexModel model;
    model.id = std::string(slug->get_string());
    if (const auto* name = o.if_contains("display_name"); name && name->is_string()) {
      model.display_name = std::string(name->get_string());
    }
    out.push_back(std::move(model));
  }
  return out;
}

}  // namespace j8::agentkit
