#include "j8/daemon/agents/run_routes.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/waker.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/http/websocket.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/agents/run_mcp.hpp"
#include "j8/daemon/agents/run_task.hpp"
#include "j8/daemon/approvals/change_descriptions.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/security/presence.hpp"

namespace j8::daemon::agents {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using audit::truncate_with_ellipsis;

constexpr std::string_view kBypassRefused =
    "permission_mode bypass needs a person at this machine to confirm it (human presence), and none did; use "
    "default, plan or acceptEdits";
constexpr std::size_t kClientMessageMax = 65'536;
constexpr std::size_t kTargetDeviceMax = 64;
constexpr std::size_t kYouLineBytes = 500;
// Log lines sent in one write at most.
constexpr std::size_t kSendRun = kFollowerRoom;

j8::http::Response with_note(const bj::value& body, std::string note) {
  auto r = j8::http::Response::json(200, body);
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

void check_kill_switch(const RunServices& s) {
  if (s.kill_switch_engaged && s.kill_switch_engaged()) throw ApiError::locked("the kill switch is engaged");
}

std::string checked_prompt(std::string_view raw) {
  std::string_view p = text::trim_white_space(raw);
  if (p.empty() || p.size() > kPromptMax || p.find('\0') != std::string_view::npos) {
    throw ApiError::bad_request("prompt must be 1 to 100000 bytes of text");
  }
  return std::string(p);
}

// The audit intent and the confirmation of the person at this machine.
asio::awaitable<void> confirm_bypass(const Runs& s, const std::optional<state::Caller>& caller,
                                     std::string endpoint, std::string description) {
  audit::AuditCaller who = caller ? caller->audit_caller() : audit::no_caller();
  if (!s->audit) throw ApiError::unavailable("the audit log is not available");
  auto recording = audit::audit_security_intent(*s->audit, caller ? &who : nullptr, "POST", endpoint, "agents",
                                                description);
  co_await std::move(recording);
  if (!caller || !s->presence) throw ApiError::forbidden(std::string(kBypassRefused));
  std::optional<std::string> requester;
  if (!caller->is_local) requester = caller->label;
  auto confirming = security::confirm_presence_audited(s->presence, s->audit.get(), who, std::move(requester), "POST",
                                                       std::move(endpoint), std::move(description),
                                                       caller->connection);
  co_await std::move(confirming);
}

std::string checked_target_device(const RunServices& s, const std::optional<std::string>& raw, Placement placement) {
  std::string target = raw ? std::string(text::trim_white_space(*raw)) : std::string();
  if (placement == Placement::target) {
    if (!target.empty()) throw ApiError::bad_request("`target_device` is only for placement hub");
    return target;
  }
  if (target.empty()) {
    throw ApiError::bad_request("placement hub needs `target_device`, the machine the agent should control");
  }
  bool name_ok = target.size() <= kTargetDeviceMax && std::all_of(target.begin(), target.end(), [](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
                 });
  if (!name_ok) throw ApiError::bad_request("target_device must be a tailnet device name");
  const auto& accounts = s.manager->config().accounts;
  std::string self = accounts.machine_name ? accounts.machine_name() : std::string();
  if (!self.empty() && text::ascii_iequals(self, target)) {
    throw ApiError::bad_request("target_device is this machine; use placement target (the default)");
  }
  return target;
}

std::vector<std::string> checked_fallbacks(const RunAccounts& accounts, const std::vector<std::string>& ids,
                                           JobTool tool, const std::string& primary) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto a = accounts.get ? accounts.get(id) : std::nullopt;
    if (!a) throw ApiError::not_found("no fallback account " + id);
    if (!a->api_key) {
      throw ApiError::bad_request(
          fmt::format("fallback account {} is not an API-key account; only API-key accounts can be fallbacks "
                      "(subscriptions never rotate)",
                      id));
    }
    if (a->tool != tool_name(tool)) {
      throw ApiError::bad_request(fmt::format("fallback account {} is for {}, not {}", id, a->tool, tool_name(tool)));
    }
    if (id == primary || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
  }
  return out;
}

asio::awaitable<std::filesystem::path> resolved_cwd(const std::optional<std::string>& cwd) {
  if (!cwd) {
    auto home = user_profile_dir();
    if (!home) throw ApiError::internal("no home directory");
    co_return *home;
  }
  std::filesystem::path checked = files::validate_destination_path(*cwd);
  auto resolve = [checked, sent = *cwd]() -> std::filesystem::path {
    std::error_code ec;
    auto real = std::filesystem::canonical(checked, ec);
    if (ec) throw io_error_to_api_error("cannot resolve " + sent, ec);
    if (!std::filesystem::is_directory(real, ec)) throw ApiError::bad_request("cwd is not a directory: " + sent);
    return real;
  };
  auto resolving = async::run_blocking(std::move(resolve));
  co_return co_await std::move(resolving);
}

asio::awaitable<AgentEnv> account_env(const RunAccounts& accounts, std::string id) {
  if (!accounts.env_for) co_return AgentEnv{};
  auto build = [env_for = accounts.env_for, id] { return env_for(id); };
  auto building = async::run_blocking(std::move(build));
  co_return co_await std::move(building);
}

RunAccount primary_account(const RunAccounts& accounts, const http::StartBody& b) {
  if (b.account && b.org) throw ApiError::bad_request("send either `account` or `org`, not both");
  if (b.org) {
    if (!accounts.find_by_org) throw ApiError::not_found("no account belongs to " + *b.org);
    return accounts.find_by_org(b.tool, *b.org);
  }
  if (!accounts.resolve) throw ApiError::unavailable("the agent accounts are not available");
  return accounts.resolve(b.tool, b.account);
}

void remove_run_files(const AgentManager& m, const std::string& id) {
  std::error_code ec;
  std::filesystem::remove(m.run_file(id, ".mcp.json"), ec);
}

bj::value record_value(const JobRecord& r) { return json::to_value(r); }

// The stream of one follower: backlog, live lines, then a close with the
// run's status.
asio::awaitable<void> stream_log(std::shared_ptr<AgentManager> m, std::string id, j8::http::WebSocket& ws) {
  std::shared_ptr<AgentRun> run;
  try {
    run = m->find(id);
  } catch (const ApiError&) {
    co_return;
  }
  ws.set_message_limit(kClientMessageMax);
  auto ex = co_await asio::this_coro::executor;
  auto waker = async::Waker::create(ex);
  // Woken through a post, so that the lines go out while the agent's
  // reader goes on reading on its own thread.
  auto snap = run->log().snapshot(waker, ex);
  if (!snap.follower) {
    auto closing = ws.close(1013, "too many followers");
    co_await std::move(closing);
    co_return;
  }
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto read_client = [](j8::http::WebSocket& ws, std::shared_ptr<std::atomic<bool>> gone,
                        std::shared_ptr<async::Waker> waker) -> asio::awaitable<void> {
    try {
      while (true) {
        auto reading = ws.read();
        auto msg = co_await std::move(reading);
        if (!msg) break;
      }
    } catch (const std::exception&) {
    }
    gone->store(true);
    waker->notify();
  };
  async::TaskHandle reader = async::spawn_cancellable(ex, read_client(ws, gone, waker));

  std::vector<std::string> backlog = std::move(snap.lines);
  if (backlog.empty()) backlog = read_log_tail(m->run_file(id, ".log"), kStreamBacklogLines);
  bool failed = false;
  // Lines go out in runs: one write for all that are waiting.
  auto send = [&](std::vector<std::string> texts) -> asio::awaitable<void> {
    try {
      auto sending = ws.send_texts(std::move(texts));
      co_await std::move(sending);
    } catch (const std::exception&) {
      failed = true;
    }
  };
  for (std::size_t at = 0; at < backlog.size() && !failed; at += kSendRun) {
    auto first = backlog.begin() + static_cast<std::ptrdiff_t>(at);
    auto last = backlog.begin() + static_cast<std::ptrdiff_t>(std::min(backlog.size(), at + kSendRun));
    auto sending = send({std::make_move_iterator(first), std::make_move_iterator(last)});
    co_await std::move(sending);
  }
  // Lines pushed since the snapshot wait in the queue: an ended run's
  // stream closes at once only when its end marker came before the
  // snapshot, else the marker is on its way behind them.
  bool finished = snap.ended && !is_active(run->record().status);
  // The texts of a take are views into its spans, which it holds until
  // they are sent.
  LogTake took;
  std::string skipped;
  std::vector<std::string_view> texts;
  while (!failed && !gone->load() && !finished) {
    if (!snap.follower->take_some(took, kSendRun)) {
      std::optional<std::chrono::steady_clock::time_point> forever;
      auto waiting = waker->wait_until(forever);
      co_await std::move(waiting);
      continue;
    }
    texts.clear();
    if (took.skipped > 0) {
      skipped = fmt::format("[log] skipped {} lines", took.skipped);
      texts.push_back(skipped);
    }
    for (const auto& span : took.spans) {
      if (span.end) {
        finished = true;
        break;
      }
      for (std::uint32_t i = span.from; i < span.to; ++i) texts.push_back(span.lines->line(i));
    }
    try {
      auto sending = ws.send_text_views(texts);
      co_await std::move(sending);
    } catch (const std::exception&) {
      failed = true;
    }
  }
  if (finished && !failed && !gone->load()) {
    std::string status(status_name(run->record().status));
    try {
      auto closing = ws.close(1000, status);
      co_await std::move(closing);
    } catch (const std::exception&) {
    }
  }
  reader.cancel();
  auto joining = async::await_child(reader);
  co_await std::move(joining);
}

}  // namespace

std::string new_run_id() {
  std::uint8_t bytes[6];
  crypto::random_bytes(std::span<std::uint8_t>(bytes));
  std::string id;
  for (std::uint8_t b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

asio::awaitable<j8::http::Response> start_agent_run(Runs s, std::optional<state::Caller> caller,
                                                    http::StartBody b) {
  AgentManager& m = *s->manager;
  const RunAccounts& accounts = m.config().accounts;
  check_kill_switch(*s);
  const PermissionMode mode = b.permission_mode.value_or(PermissionMode::default_);
  bool confirmed = false;
  if (mode == PermissionMode::bypass) {
    std::string description = approvals::describe_unrestricted_agent(s->kind, tool_name(b.tool), std::nullopt);
    auto confirming = confirm_bypass(s, caller, "/v1/agents", description);
    co_await std::move(confirming);
    confirmed = true;
  }
  std::string prompt = checked_prompt(b.prompt);
  auto program = m.program_for(b.tool);
  if (!program) {
    throw ApiError::unsupported(
        fmt::format("`{}` is not installed on this machine (or not on the daemon's PATH)", tool_name(b.tool)));
  }
  RunAccount account = primary_account(accounts, b);
  const Placement placement = b.placement.value_or(Placement::target);
  std::string target = checked_target_device(*s, b.target_device, placement);
  std::vector<std::string> fallbacks = checked_fallbacks(accounts, b.fallback_accounts, b.tool, account.id);
  auto resolving = resolved_cwd(b.cwd);
  std::filesystem::path cwd = co_await std::move(resolving);
  auto building = account_env(accounts, account.id);
  AgentEnv env = co_await std::move(building);
  if (mode == PermissionMode::bypass && !confirmed) throw ApiError::forbidden(std::string(kBypassRefused));
  if (m.count_running() >= m.config().max_running) {
    throw ApiError::busy(fmt::format("{} agents are already running; stop one or wait", m.config().max_running));
  }

  JobRecord rec;
  rec.id = new_run_id();
  rec.tool = b.tool;
  rec.account = account.id;
  rec.prompt = truncate_with_ellipsis(prompt, kStoredPromptBytes);
  rec.cwd = cwd.string();
  rec.permission_mode = mode;
  rec.status = JobStatus::starting;
  rec.started_at = now_text();
  rec.placement = placement;
  if (!target.empty()) rec.target_device = target;
  rec.org = b.org;
  rec.fallback_accounts = fallbacks;

  AgentInvocation inv = build_agent_invocation(b.tool, *program, prompt, mode, std::nullopt, cwd);
  if (placement == Placement::hub) write_mcp_entry(m, inv, b.tool, rec.id, target, true);

  auto run = std::make_shared<AgentRun>(rec, std::nullopt);
  try {
    m.register_run(run);
  } catch (const ApiError&) {
    remove_run_files(m, rec.id);
    throw;
  }
  // The record is on disk before the run's id is answered: a daemon killed
  // right after still knows the run, and the next one reports it failed.
  auto saving = async::run_blocking([manager = s->manager, rec] { manager->save(rec); });
  co_await std::move(saving);
  run->log().reopen(m.run_file(rec.id, ".log"));
  m.spawn_run(run, std::move(inv), std::move(env), account.id, {});
  bj::object o;
  o["id"] = rec.id;
  co_return with_note(o, fmt::format("started {} agent {}", tool_name(b.tool), rec.id));
}

asio::awaitable<j8::http::Response> list_agent_runs(Runs s) {
  auto records = s->manager->list();
  bj::array out;
  for (const auto& r : records) out.push_back(record_value(r));
  co_return with_note(out, fmt::format("agents={}", records.size()));
}

asio::awaitable<j8::http::Response> get_agent_run(Runs s, std::string id) {
  auto build = [m = s->manager, id] { return m->detail(id); };
  auto reading = async::run_blocking(std::move(build));
  RunDetail d = co_await std::move(reading);
  bj::value v = record_value(d.record);
  bj::array tail;
  for (auto& l : d.log_tail) tail.push_back(bj::string(l));
  v.as_object()["log_tail"] = std::move(tail);
  co_return with_note(v, "agent " + id);
}

asio::awaitable<j8::http::Response> stop_agent_run(Runs s, std::string id) {
  auto stopping = s->manager->stop(id);
  JobRecord r = co_await std::move(stopping);
  bj::object o;
  o["ok"] = true;
  o["id"] = id;
  o["status"] = std::string(status_name(r.status));
  co_return with_note(o, "stop agent " + id);
}

asio::awaitable<j8::http::Response> follow_agent_log(Runs s, std::string id, http::WsUpgrade upgrade) {
  auto run = s->manager->find(id);
  if (run->log().followers() >= kMaxFollowers) {
    throw ApiError::busy(fmt::format("{} followers already follow agent {}; close one first", kMaxFollowers, id));
  }
  auto r = upgrade.accept([m = s->manager, id](j8::http::WebSocket& ws) { return stream_log(m, id, ws); });
  r.extensions.insert(j8::http::AuditNote{"agent log stream"});
  co_return r;
}

asio::awaitable<j8::http::Response> send_agent_message(Runs s, std::optional<state::Caller> caller,
                                                       std::string id, http::MessageBody body) {
  AgentManager& m = *s->manager;
  const RunAccounts& accounts = m.config().accounts;
  check_kill_switch(*s);
  bool confirmed = false;
  std::optional<JobRecord> early;
  try {
    early = m.find(id)->record();
  } catch (const ApiError&) {
  }
  if (early && early->permission_mode == PermissionMode::bypass) {
    std::string description = approvals::describe_unrestricted_agent(s->kind, tool_name(early->tool), id);
    auto confirming = confirm_bypass(s, caller, "/v1/agents/" + id + "/message", description);
    co_await std::move(confirming);
    confirmed = true;
  }
  std::string prompt = checked_prompt(body.prompt);
  auto run = m.find(id);
  JobRecord rec = run->record();
  if (is_active(rec.status)) {
    throw ApiError::conflict("this agent is still working; wait for it to finish or stop it first");
  }
  if (!rec.session_id) {
    throw ApiError::bad_request("this agent has no session to resume (it failed before starting one)");
  }
  auto program = m.program_for(rec.tool);
  if (!program) throw ApiError::unsupported(fmt::format("`{}` is not installed on this machine", tool_name(rec.tool)));
  RunAccount account;
  try {
    if (!accounts.resolve) throw ApiError::not_found("no account " + rec.account);
    account = accounts.resolve(rec.tool, rec.account);
  } catch (const ApiError&) {
    throw ApiError::conflict(fmt::format("the account {} this agent used no longer exists", rec.account));
  }
  auto building = account_env(accounts, account.id);
  AgentEnv env = co_await std::move(building);
  if (rec.permission_mode == PermissionMode::bypass && !confirmed) {
    throw ApiError::forbidden(std::string(kBypassRefused));
  }
  if (m.count_running() >= m.config().max_running) {
    throw ApiError::busy(fmt::format("{} agents are already running; stop one or wait", m.config().max_running));
  }
  AgentInvocation inv =
      build_agent_invocation(rec.tool, *program, prompt, rec.permission_mode, rec.session_id, rec.cwd);
  // Written before the record is reset, so that its failure leaves the run
  // as it was.
  if (rec.placement == Placement::hub && rec.target_device) {
    write_mcp_entry(m, inv, rec.tool, id, *rec.target_device, false);
  }
  JobRecord claimed = m.claim_for_follow_up(run);
  m.save_soon(claimed);
  run->stop_requested.store(false);
  run->log().reopen(m.run_file(id, ".log"));
  std::string_view first = std::string_view(prompt).substr(0, prompt.find('\n'));
  run->log().push("[you] " + truncate_with_ellipsis(first, kYouLineBytes));
  m.spawn_run(run, std::move(inv), std::move(env), account.id, {});
  bj::object o;
  o["ok"] = true;
  o["id"] = id;
  co_return with_note(o, "follow-up to agent " + id);
}

}  // namespace j8::daemon::agents
