// Small stateless helpers of the agent layer: identifiers, titles, the
// words that would switch off permission questions, the preview of a change
// and the two answers of an ACP permission request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/records/agent_session.hpp"

namespace j8::acp {

// n random bytes as 2n lowercase hexadecimal digits.
std::string random_hex_id(std::size_t n);

// A chat's title from the first line of its first prompt: at most 60
// characters, cut at a late blank, with "…" when cut.
std::string title_from_prompt_line(std::string_view line);

// The last component of a path (either slash); the path itself when it
// has none.
std::string file_name_in(const std::string& path);

// Lower case for comparing with ASCII words.
std::string lower_for_words(std::string_view value);

// True when the value names a mode that skips permission questions.
bool is_bypass_mode(std::string_view value);

// The detail shown with a permission question: the given detail, or the
// first text item, and every diff item whole up to its cuts.
std::optional<std::string> render_change_preview(const std::optional<std::string>& detail,
                                                 const std::optional<std::vector<records::ToolContent>>& content);

boost::json::object permission_answer_selected(std::string_view option_id);
boost::json::object permission_answer_cancelled();

}  // namespace j8::acp
