// `j8 accounts`: the AI agent accounts a daemon keeps, through its
// /v1/accounts routes. API keys come from standard input or a hidden prompt,
// never from arguments. What the daemon sends back may come from another
// device, so its texts are printed escaped.
#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/json/member.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/account_commands.hpp"
#include "j8/commands/account_input.hpp"
#include "j8/commands/workspace.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/agents/account_routes.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/http/bodies.hpp"

namespace j8::commands {

namespace asio = boost::asio;
namespace bj = boost::json;
using j8::cli::AccountsArgs;
using j8::cli::AccountsCommand;
using j8::cli::AddArgs;

namespace {

constexpr client::Limit kList{30'000};
constexpr client::Limit kAgentAccountChange{180'000};
constexpr client::Limit kShare{600'000};

using j8::json::member;

std::optional<std::string> text_of(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string shown(const bj::value& v, std::string_view key, std::string fallback) {
  auto t = text_of(member(v, key));
  return t ? text::escape_untrusted(*t) : fallback;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void cell(std::string& line, std::string_view value, std::size_t width) {
  line += value;
  for (std::size_t n = char_count(value); n < width; ++n) line += ' ';
  line += ' ';
}

std::string org_of(const bj::value& account) {
  const bj::value* org = member(account, "org");
  if (!org) return "-";
  if (auto l = text_of(member(*org, "label"))) return text::escape_untrusted(*l);
  if (auto i = text_of(member(*org, "id"))) return text::escape_untrusted(*i);
  return "-";
}

bj::value label_body(const std::optional<std::string>& label, const std::optional<std::string>& id) {
  if (!label && !id) return nullptr;
  bj::object o;
  o["label"] = label ? bj::value(*label) : bj::value(nullptr);
  o["id"] = id ? bj::value(*id) : bj::value(nullptr);
  return o;
}

bj::value opt_text(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

}  // namespace

std::string accounts_table(const bj::value& answer) {
  std::string out;
  cell(out, "ID", 26);
  cell(out, "TOOL", 7);
  cell(out, "PROVIDER", 11);
  cell(out, "AUTH", 17);
  cell(out, "DEF", 3);
  cell(out, "ORG", 18);
  cell(out, "LABEL", 18);
  out += "DEVICES\n";
  const auto* list = answer.if_array();
  if (!list) return out;
  for (const auto& a : *list) {
    std::string line;
    cell(line, shown(a, "id", "-"), 26);
    cell(line, shown(a, "tool", "-"), 7);
    cell(line, shown(a, "provider", "-"), 11);
    cell(line, shown(a, "auth", "-"), 17);
    const bj::value* def = member(a, "default");
    cell(line, def && def->is_bool() && def->get_bool() ? "*" : "", 3);
    cell(line, org_of(a), 18);
    cell(line, shown(a, "label", "-"), 18);
    std::string devices;
    if (const bj::value* d = member(a, "devices"); d && d->is_array()) {
      for (const auto& e : d->get_array()) {
        if (!e.is_string()) continue;
        if (!devices.empty()) devices += ',';
        devices += text::escape_untrusted(std::string_view(e.get_string()));
      }
    }
    out += line + devices + "\n";
  }
  return out;
}

bj::value accounts_add_body(const AddArgs& a) {
  bj::object body;
  body["tool"] = a.tool;
  body["label"] = a.label;
  body["auth"] = a.auth.value_or("subscription_login");
  body["org"] = label_body(a.org_label, a.org_id);
  body["workspace"] = label_body(a.workspace_label, a.workspace_id);
  body["project"] = label_body(a.project_label, a.project_id);
  if (a.provider) body["provider"] = *a.provider;
  if (a.base_url) body["base_url"] = *a.base_url;
  if (a.profile || a.region || a.gcp_project) {
    bj::object cloud;
    cloud["profile"] = opt_text(a.profile);
    cloud["region"] = opt_text(a.region);
    cloud["project_id"] = opt_text(a.gcp_project);
    body["cloud"] = std::move(cloud);
  }
  if (a.key_env) body["key_env"] = *a.key_env;
  if (a.base_url_env) body["base_url_env"] = *a.base_url_env;
  return body;
}

// The daemon's own checks of a new account, here, before the daemon asks a
// person to approve what it would then refuse.
void refuse_bad_account(const bj::value& body) {
  try {
    auto n = daemon::agents::new_account(
        j8::json::from_json<daemon::http::CreateAccountBody>(j8::json::write_compact(body)));
    (void)daemon::agents::check_new_account(n);
  } catch (const ApiError& e) {
    throw j8::Error(e.what());
  }
}

asio::awaitable<void> accounts_command(AccountsArgs args) {
  auto connecting = client::DaemonClient::connect(args.device);
  client::DaemonClient c = co_await std::move(connecting);
  AccountsCommand command = args.command.value_or(cli::accounts::List{});
  if (auto* list = std::get_if<cli::accounts::List>(&command)) {
    const std::string path = "/v1/accounts";
    bj::value answer = co_await c.get_json(path, client::Query{}, kList);
    print_out(list->json ? j8::json::write_pretty(answer) + "\n" : accounts_table(answer));
  } else if (auto* add = std::get_if<cli::accounts::Add>(&command)) {
    bj::value body = accounts_add_body(*add);
    if (body.as_object()["auth"] == "api_key") {
      std::string key;
      if (add->key_stdin) {
        key = std::string(text::trim_white_space(read_first_line(0, 4096).value_or("")));
      } else {
        key = read_key_from_stdin("API key (hidden): ");
      }
      body.as_object()["api_key"] = std::move(key);
    }
    refuse_bad_account(body);
    const std::string method = "POST";
    const std::string path = "/v1/accounts";
    bj::value answer = co_await c.send_json(method, path, std::move(body), kAgentAccountChange);
    std::string out = fmt::format("Added {} ({}).\n", shown(answer, "id", "?"), text::escape_untrusted(add->label));
    if (auto hint = text_of(member(answer, "login_hint"))) out += text::escape_untrusted(*hint) + "\n";
    print_out(out);
  } else if (auto* rm = std::get_if<cli::accounts::Remove>(&command)) {
    const std::string id = client::form_encode(rm->id);
    const std::string path = "/v1/accounts/" + id;
    co_await c.del(path, kAgentAccountChange);
    print_out(fmt::format("Removed {}.\n", id));
  } else if (auto* use = std::get_if<cli::accounts::Use>(&command)) {
    const std::string method = "PUT";
    const std::string path = "/v1/accounts/" + client::form_encode(use->id) + "/default";
    co_await c.send_json(method, path, bj::object(), kAgentAccountChange);
    print_out(fmt::format("{} is now the default for its tool on {}.\n", text::escape_untrusted(use->id),
                          text::escape_untrusted(c.name)));
  } else {
    const auto& share = std::get<cli::accounts::Share>(command);
    std::string line = fmt::format("Sending {} to {}; the person at {} has to approve it...\n",
                                   text::escape_untrusted(share.id), text::escape_untrusted(share.to),
                                   text::escape_untrusted(share.to));
    std::fputs(line.c_str(), stderr);
    bj::object body;
    body["device"] = share.to;
    const std::string method = "POST";
    const std::string path = "/v1/accounts/" + client::form_encode(share.id) + "/share";
    bj::value answer = co_await c.send_json(method, path, std::move(body), kShare);
    print_out(fmt::format("Shared. On {} it is called {}.\n", text::escape_untrusted(share.to),
                          shown(answer, "remote_id", "?")));
  }
}

}  // namespace j8::commands
