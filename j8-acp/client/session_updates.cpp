/*
 * Turns each session update of the agent into at most one event, and keeps between calls what a
 * single update does not carry: the current message id, the kinds of tool calls, the config
 * options and the owners of terminals. translate picks the event by the update's "sessionUpdate"
 * name; an unknown name yields nothing. That state is guarded by m_, which the public methods take
 * themselves. refresh_terminal_tools works without an update, from the terminal owners alone.
 */
#include "j8-acp/client/session_updates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "j8-acp/acp/json_members.hpp"

namespace j8::acp {

namespace json_ns = boost::json;
namespace ev = records::event;
using records::AgentEvent;

namespace {

using namespace json_members;

}  // namespace

// With the id cleared, the next chunk that brings no id opens a new message even if its kind is
// unchanged. message_counter_ runs on, so a generated id such as "m3" is not handed out again in a
// later turn.
void UpdateTranslator::next_turn() {
  std::lock_guard lock(m_);
  current_message_id_.clear();
  last_chunk_kind_ = 0;
}

void UpdateTranslator::record_user_chunks(bool on) {
  std::lock_guard lock(m_);
  record_user_chunks_ = on;
}

std::vector<records::ConfigOption> UpdateTranslator::config_options() const {
  std::lock_guard lock(m_);
  return config_;
}

void UpdateTranslator::set_config_options(std::vector<records::ConfigOption> options) {
  std::lock_guard lock(m_);
  config_ = std::move(options);
}

// Empty until an update of this call has named a kind; the latest one named wins.
std::optional<std::string> UpdateTranslator::tool_kind(const std::string& id) const {
  std::lock_guard lock(m_);
  auto it = tool_kinds_.find(id);
  if (it == tool_kinds_.end()) return std::nullopt;
  return it->second;
}

std::vector<records::ToolContent> UpdateTranslator::tool_contents(const json_ns::value& content,
                                                                  const std::string& owner) {
  std::lock_guard lock(m_);
  return translate_acp_tool_call(content, terminal_owners_, owner, terminals_);
}

// Takes no lock: translate calls it with m_ held. An id sent by the agent is adopted, and later
// chunks of the same kind without an id join it. Otherwise a change of kind starts a new message:
// kinds 1, 1, 2, 1 without ids give m1, m1, m2, m3.
std::string UpdateTranslator::next_chunk_message_id(const json_ns::value& u, std::uint8_t kind) {
  if (auto id = text_of(u, "messageId")) {
    current_message_id_ = *id;
    last_chunk_kind_ = kind;
    return *id;
  }
  if (kind != last_chunk_kind_ || current_message_id_.empty()) {
    current_message_id_ = fmt::format("m{}", ++message_counter_);
    last_chunk_kind_ = kind;
  }
  return current_message_id_;
}

std::vector<AgentEvent> UpdateTranslator::translate(const json_ns::value& u) {
  std::vector<AgentEvent> out;
  const auto kind_text = text_of(u, "sessionUpdate");
  if (!kind_text) return out;
  const std::string& kind = *kind_text;
  std::optional<AgentEvent> made;
  {
    std::lock_guard lock(m_);
    auto chunk_text = [&]() -> std::optional<std::string> {
      const auto* c = member(u, "content");
      return c ? acp_content_text(*c) : std::nullopt;
    };
    if (kind == "plan") {
      ev::Plan p;
      if (const auto* a = member(u, "entries")) p.entries = plan_entries_from_acp(*a);
      // 4 is no chunk kind (those are 1 to 3), so text without an id that follows a plan or a tool
      // call opens a new message. Usage, config and command updates leave the kind alone and do
      // not split a message.
      last_chunk_kind_ = 4;
      made = AgentEvent{std::move(p)};
    } else if (kind == "tool_call" || kind == "tool_call_update") {
      last_chunk_kind_ = 4;
      if (auto id = text_of(u, "toolCallId")) {
        ev::Tool t;
        t.id = *id;
        t.kind = text_of(u, "kind");
        // A later update of the same call may omit its kind, so the stored one is replaced only
        // when a new one is given.
        if (t.kind) tool_kinds_[*id] = *t.kind;
        if (const auto* c = member(u, "content"); c && c->is_array()) {
          t.content = translate_acp_tool_call(*c, terminal_owners_, *id, terminals_);
        }
        if (const auto* a = array_of(u, "locations")) {
          // An empty array still sets an empty list, while a missing one leaves `locations` unset.
          t.locations.emplace();
          for (const auto& l : *a) {
            if (auto p = text_of(l, "path")) t.locations->push_back({*p, uint_of(l, "line")});
          }
        }
        t.status = text_of(u, "status");
        t.title = text_of(u, "title");
        if (const auto* raw = member(u, "rawInput")) t.input = value_preview(*raw);
        made = AgentEvent{std::move(t)};
      }
    } else if (kind == "usage_update") {
      ev::Usage usage{uint_of(u, "used").value_or(0), uint_of(u, "size").value_or(0), std::nullopt};
      if (const auto* cost = member(u, "cost")) {
        const auto* amount = member(*cost, "amount");
        // The cost stays unset unless it is a number in USD; the token counts are reported either
        // way, with 0 for a missing one.
        if (text_of(*cost, "currency") == "USD" && amount && amount->is_number()) {
          usage.cost_usd = amount->to_number<double>();
        }
      }
      made = AgentEvent{usage};
    } else if (kind == "user_message_chunk" || kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
      const std::uint8_t chunk = kind == "agent_message_chunk" ? 1 : kind == "agent_thought_chunk" ? 2 : 3;
      // Leaves before an id is chosen, so a user chunk that is not recorded neither uses up a
      // number nor splits the agent's message around it.
      if (chunk == 3 && !record_user_chunks_) return out;
      auto t = chunk_text();
      if (!t) return out;
      std::string id = next_chunk_message_id(u, chunk);
      if (chunk == 1) made = AgentEvent{ev::Text{std::move(id), std::move(*t)}};
      if (chunk == 2) made = AgentEvent{ev::Thought{std::move(id), std::move(*t)}};
      if (chunk == 3) made = AgentEvent{ev::User{std::move(id), std::move(*t), std::nullopt}};
    } else if (kind == "current_mode_update") {
      auto mode = text_of(u, "currentModeId");
      if (!mode) return out;
      // The update names only the new mode, so it is written into the stored options and the whole
      // list is sent. Without a mode option there is nothing to change and no event.
      auto it = std::find_if(config_.begin(), config_.end(),
                             [](const auto& o) { return o.id == "mode" || o.category == "mode"; });
      if (it == config_.end()) return out;
      it->current_value = *mode;
      made = AgentEvent{ev::Config{config_}};
    } else if (kind == "session_info_update") {
      ev::Meta m;
      m.title = text_of(u, "title");
      made = AgentEvent{std::move(m)};
    } else if (kind == "config_option_update") {
      const auto* opts = member(u, "configOptions");
      auto fresh = opts ? translate_acp_config_option(*opts) : std::vector<records::ConfigOption>{};
      // A missing or empty result keeps the options already stored.
      if (fresh.empty()) return out;
      config_ = fresh;
      made = AgentEvent{ev::Config{std::move(fresh)}};
    } else if (kind == "available_commands_update") {
      ev::Commands c;
      if (const auto* a = array_of(u, "availableCommands")) {
        for (const auto& e : *a) {
          // Entries without a name are skipped. The event is made even when the list ends up
          // empty.
          if (auto name = text_of(e, "name")) c.commands.push_back({*name, text_of(e, "description")});
        }
      }
      made = AgentEvent{std::move(c)};
    }
  }
  if (made) out.push_back(std::move(*made));
  return out;
}

// Makes one event for each bound terminal that still has a view, carrying just the tool call's id
// and the terminal's current output and exit code. The bindings are copied first, so terminals_ is
// called here without m_ held.
std::vector<AgentEvent> UpdateTranslator::refresh_terminal_tools() const {
  std::vector<std::pair<std::string, std::string>> bound;
  {
    std::lock_guard lock(m_);
    bound.assign(terminal_owners_.begin(), terminal_owners_.end());
  }
  std::vector<AgentEvent> out;
  for (const auto& [terminal, tool] : bound) {
    auto view = terminals_ ? terminals_(terminal) : std::nullopt;
    if (!view) continue;
    ev::Tool t;
    t.id = tool;
    t.content = std::vector<records::ToolContent>{{records::content::Terminal{view->output, view->exit_code}}};
    out.push_back(AgentEvent{std::move(t)});
  }
  return out;
}

}  // namespace j8::acp
