/*
 * Shows or lowers the trust another computer gives this one, through that computer's /v1/trust.
 * trust_command picks the device's client, sends a GET for Show or a PUT with mode "ask" for Ask,
 * and hands the answer to a JSON or a text formatter. The answer is treated as untrusted input: a
 * field of the wrong type counts as missing, and its strings are escaped before they reach the
 * terminal.
 */
#include <fmt/core.h>

#include "base/json/member.hpp"
#include "base/json/writer.hpp"
#include "base/text/escape.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/security_commands.hpp"

namespace j8::commands {

namespace json = boost::json;

namespace {

using j8::json::member;

// A missing or non-array "changed" gives an empty list, which trust_command reports as nothing
// changed. Elements that are not strings are dropped.
std::vector<std::string> trust_changed_list(const json::value& answer) {
  std::vector<std::string> out;
  auto* c = member(answer, "changed");
  if (!c || !c->is_array()) return out;
  for (const auto& el : c->get_array())
    if (el.is_string()) out.push_back(text::escape_untrusted(el.get_string()));
  return out;
}

}  // namespace

// The output keeps a steady shape for scripts: joined is false unless the answer holds a true
// boolean, and trust is null when absent. approver_fingerprint is left out when absent, and
// changed appears only on request, as an array that may be empty.
std::string trust_answer_json(const json::value& answer, bool with_changed) {
  json::object o;
  auto* joined = member(answer, "joined");
  o["joined"] = joined && joined->is_bool() && joined->get_bool();
  auto* trust = member(answer, "trust");
  if (trust && trust->is_string()) o["trust"] = text::escape_untrusted(trust->get_string());
  else o["trust"] = nullptr;
  auto* fp = member(answer, "approver_fingerprint");
  if (fp && fp->is_string()) o["approver_fingerprint"] = text::escape_untrusted(fp->get_string());
  if (with_changed) {
    json::array a;
    for (auto& s : trust_changed_list(answer)) a.emplace_back(s);
    o["changed"] = std::move(a);
  }
  return j8::json::write_compact(o);
}

// `name` goes into the text as it is, so the caller must have escaped it. An answer without a true
// "joined" ends here with the join hint, whatever else it holds.
std::string trust_show_text(const json::value& answer, const std::string& name) {
  auto* joined = member(answer, "joined");
  if (!joined || !joined->is_bool() || !joined->get_bool())
    return fmt::format("{} does not know this computer yet. Ask it with `j8 join request {} --pubkey ... --label ...`.\n",
                       name, name);
  auto* trust = member(answer, "trust");
  std::string msg;
  if (trust && trust->is_string() && trust->get_string() == "ask")
    msg = fmt::format("{} asks each time for changes, commands and screen control from this computer.", name);
  else if (trust && trust->is_string() && trust->get_string() == "full")
    msg = fmt::format("{} trusts this computer fully (changes, commands and screen control allowed).", name);
  else
    msg = fmt::format("{} knows this computer (access: {}).", name,
                      trust && trust->is_string() ? text::escape_untrusted(trust->get_string()) : std::string("?"));
  auto* fp = member(answer, "approver_fingerprint");
  if (fp && fp->is_string()) msg += "\nApprover key: " + text::escape_untrusted(fp->get_string());
  return msg + "\n";
}

boost::asio::awaitable<void> trust_command(j8::cli::TrustArgs args) {
  if (auto* show = std::get_if<j8::cli::trust::Show>(&args.command)) {
    auto c = co_await client::for_device(show->device);
    std::string name = text::escape_untrusted(c.name);
    json::value answer = co_await c.get_json(std::string("/v1/trust"), client::Query{}, client::kShortLimit);
    print_out(show->json ? trust_answer_json(answer, false) + "\n" : trust_show_text(answer, name));
    co_return;
  }
  // Ask is the remaining case; std::get throws if the variant holds something else.
  auto& ask = std::get<j8::cli::trust::Ask>(args.command);
  auto c = co_await client::for_device(ask.device);
  std::string name = text::escape_untrusted(c.name);
  json::object body;
  body["mode"] = "ask";
  json::value answer = co_await c.send_json(std::string("PUT"), std::string("/v1/trust"), std::move(body), client::kShortLimit);
  if (ask.json) {
    print_out(trust_answer_json(answer, true) + "\n");
    co_return;
  }
  // The list is already escaped, so its entries can be joined directly: two of them print as "a,
  // b".
  auto changed = trust_changed_list(answer);
  if (changed.empty()) {
    print_out(fmt::format("{} already asks each time. Nothing changed.\n", name));
  } else {
    std::string list;
    for (const auto& s : changed) list += (list.empty() ? "" : ", ") + s;
    print_out(fmt::format(
        "{} now asks each time for: {}.\nTo give full trust again, run `j8 join request` and approve it at that "
        "computer.\n",
        name, list));
  }
}

}  // namespace j8::commands
