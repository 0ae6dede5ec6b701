// POST /v1/acp/sessions: a new chat, or the continuation of an imported
// conversation or of a stored chat. Every check runs before anything is
// made; the runtime then opens the journal and starts the chat's driver.
#include "j8/daemon/sessions/start.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/fs/paths.hpp"
#include "base/json/record.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/sessions/replies.hpp"

namespace j8::daemon::sessions {

namespace {

namespace asio = boost::asio;
using records::AgentKind;
using records::SessionMode;

enum class ResumeKind { none, thread, session };

std::string_view resume_kind_text(ResumeKind k) {
  switch (k) {
    case ResumeKind::thread: return "thread";
    case ResumeKind::session: return "session";
    case ResumeKind::none: break;
  }
  return "none";
}

Conflict conflict(std::string message) { return Conflict{std::move(message), {}}; }

// What the continued conversation supplies when the body is silent.
struct Defaults {
  std::optional<std::string> provider;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> account;
};

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || text::trim_white_space(*v).empty()) return std::nullopt;
  return v;
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking_or_internal(F f) {
  try {
    auto running = async::run_blocking(std::move(f));
    co_return co_await std::move(running);
  } catch (const ApiError&) {
    throw;
  } catch (const acp::SessionError&) {
    throw;
  } catch (const ConflictFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError::internal(e.what());
  }
}

// The imported conversation's checks; its defaults and the resume target.
asio::awaitable<acp::SessionStartOptions::Imported> check_thread(const SessionServices& s, const StartBody& b,
                                                                  const std::string& id, bool fork, Defaults& d) {
  if (!s.find_thread) throw ApiError::unavailable("the import index could not be opened");
  std::optional<ImportedThreadFacts> t;
  try {
    auto job = [find = s.find_thread, id] { return find(id); };
    auto finding = async::run_blocking(std::move(job));
    t = co_await std::move(finding);
  } catch (const std::exception& e) {
    throw ApiError::unavailable(e.what());
  }
  if (!t) throw ApiError::not_found("no such conversation on this machine (see /v1/import/threads)");
  if (t->has_parent) throw ApiError::bad_request("Subagent transcript: continue the parent conversation.");
  if (t->no_resume_reason) {
    throw ApiError::bad_request(fmt::format("This conversation cannot be continued: {}.", *t->no_resume_reason));
  }
  const auto* can = t->view.if_contains("canContinue");
  if (!can || !can->is_bool() || !can->get_bool()) {
    const auto* note = t->view.if_contains("continueNote");
    throw ConflictFailure(conflict(note && note->is_string() ? std::string(note->get_string())
                                                             : "This conversation cannot be continued on this machine."));
  }
  if (b.provider && *b.provider != t->provider) {
    throw ApiError::bad_request(fmt::format("this conversation is continued with {}, not {}", t->provider, *b.provider));
  }
  if (t->account_failure) throw ConflictFailure(conflict(*t->account_failure));
  if (b.account && t->account && *b.account != *t->account) {
    throw ConflictFailure(conflict(fmt::format(
        "This conversation belongs to the login of account {}; it cannot be continued with account {}.", *t->account,
        *b.account)));
  }
  if (fork) {
    const auto* f = t->view.if_contains("canFork");
    if (!f || !f->is_bool() || !f->get_bool()) {
      throw ApiError::unsupported(fmt::format("{} cannot continue a copy of a conversation.", t->provider));
    }
  } else if (t->live_elsewhere) {
    throw ConflictFailure(Conflict{"This conversation is open in a terminal or app right now. Continue a copy of it "
                                   "(fork: true), or close it there first.",
                                   boost::json::object{{"liveElsewhere", true}}});
  }
  d.provider = t->provider;
  d.cwd = t->cwd;
  d.title = t->title;
  d.account = t->account;
  co_return acp::SessionStartOptions::Imported{t->resume_id.value_or(""), id, fork};
}

asio::awaitable<acp::SessionStartOptions::StoredChat> check_stored(const SessionServices& s, const StartBody& b,
                                                                    const std::string& key, bool fork, Defaults& d) {
  auto job = [r = s.registry, key] { return r->summary(key); };
  auto reading = blocking_or_internal(std::move(job));
  auto summary = co_await std::move(reading);
  if (!summary) throw ApiError::not_found("no such stored session");
  if (s.registry->is_live(key)) throw ApiError::conflict("that session is already open");
  if (b.provider && *b.provider != summary->provider_id) {
    throw ApiError::bad_request(
        fmt::format("a session continues with the agent it started with ({})", summary->provider_id));
  }
  if (b.account && summary->profile && *b.account != *summary->profile) {
    throw ConflictFailure(conflict(
        fmt::format("This session belongs to the login of account {}; it cannot be continued with account {}.",
                    *summary->profile, *b.account)));
  }
  d.provider = summary->provider_id;
  d.cwd = summary->cwd;
  d.title = summary->title;
  d.account = summary->profile;
  co_return acp::SessionStartOptions::StoredChat{key, fork};
}

AgentKind kind_of(const std::string& text) {
  if (text == "claude") return AgentKind::claude;
  if (text == "codex") return AgentKind::codex;
  if (text == "acp") return AgentKind::acp;
  if (text == "muse") return AgentKind::muse;
  throw ApiError::unsupported("unknown provider kind " + text);
}

// The folder as check_working_folder gives it, and an existing directory.
asio::awaitable<std::string> checked_folder(const std::string& text) {
  std::filesystem::path form = files::validate_destination_path(text);
  auto job = [form] {
    auto r = fs::resolve_working_folder(form);
    std::error_code ec;
    return std::make_pair(r, std::filesystem::is_directory(r, ec));
  };
  auto resolving = blocking_or_internal(std::move(job));
  auto resolved = co_await std::move(resolving);
  if (!resolved.second) throw ApiError::bad_request("cwd is not a folder on this machine: " + text);
  co_return resolved.first.string();
}

// Reports the chat's end to the hooks: "killed" when its processes were
// ended by force (the kill switch, a delete that waited too long).
acp::ChatDriver reporting(acp::ChatDriver inner, std::function<void(std::string_view, const records::SessionSummary&)> report) {
  return [inner = std::move(inner), report = std::move(report)](std::shared_ptr<acp::RunningSession> rs,
                                                                acp::AgentLaunch launch,
                                                                acp::StartOutcome out) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      auto running = inner(rs, std::move(launch), std::move(out));
      co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
    if (report) report(rs->terminated() ? "killed" : "ended", rs->summary());
    if (failure) std::rethrow_exception(failure);
  };
}

}  // namespace

records::SessionMode parse_session_mode(const std::optional<std::string>& mode) {
  if (!mode || *mode == "ask") return SessionMode::ask;
  if (*mode == "plan") return SessionMode::plan;
  if (*mode == "acceptEdits") return SessionMode::accept_edits;
  throw ApiError::bad_request(fmt::format(
      "mode must be ask, plan or acceptEdits (got {}); J8 has no mode that skips permission questions",
      audit::truncate_with_ellipsis(*mode, 40)));
}

asio::awaitable<j8::http::Response> start_session(std::shared_ptr<SessionServices> s, state::Caller caller,
                                                  StartBody b) {
  // Mode, resume shape and the continued conversation.
  SessionMode mode = parse_session_mode(b.mode);
  const bool fork = b.fork.value_or(false);
  ResumeKind resume_kind = ResumeKind::none;
  Defaults d;
  acp::SessionStartOptions o;
  if (!b.resume) {
    if (fork) throw ApiError::bad_request(std::string(records::kForkNeedsResume));
    if (!b.provider) throw ApiError::bad_request("provider is required");
  } else if (b.resume->thread_id.has_value() == b.resume->session_key.has_value()) {
    throw ApiError::bad_request(std::string(records::kResumeNeedsOne));
  } else if (b.resume->thread_id) {
    resume_kind = ResumeKind::thread;
    auto checking = check_thread(*s, b, *b.resume->thread_id, fork, d);
    o.resume = co_await std::move(checking);
  } else {
    resume_kind = ResumeKind::session;
    auto checking = check_stored(*s, b, *b.resume->session_key, fork, d);
    o.resume = co_await std::move(checking);
  }
  const std::string provider_id = b.provider ? *b.provider : d.provider.value_or("");

  // Provider and kind.
  if (!s->resolve_provider) throw ApiError::unavailable("agent discovery has not finished yet; try again in a few seconds");
  ResolvedProvider p = s->resolve_provider(provider_id);
  if (fork && resume_kind == ResumeKind::session &&
      !(s->provider_can_fork && s->provider_can_fork(provider_id))) {
    throw ApiError::unsupported(fmt::format("{} cannot continue a copy of a session.", p.name));
  }
  AgentKind kind = kind_of(p.kind);

  // The working folder.
  std::optional<std::string> folder_text = b.cwd ? b.cwd : d.cwd;
  if (!folder_text) throw ApiError::bad_request("cwd is required");
  auto checking_folder = checked_folder(*folder_text);
  std::string folder = co_await std::move(checking_folder);

  // The account and its environment.
  std::optional<std::string> account = b.account ? b.account : d.account;
  LaunchEnv env;
  if (kind == AgentKind::acp || kind == AgentKind::muse) {
    if (account) {
      throw ApiError::bad_request(
          fmt::format("accounts apply to Claude and Codex; {} uses this machine's own login", p.name));
    }
  } else {
    if (!s->account_env) throw ApiError::unavailable("agent accounts are not available");
    auto job = [f = s->account_env, kind, account] { return f(kind, account); };
    auto resolving = blocking_or_internal(std::move(job));
    auto resolved = co_await std::move(resolving);
    account = resolved.first;
    env = std::move(resolved.second);
  }

  // The program line and telemetry.
  std::vector<std::string> args = p.args;
  if (kind == AgentKind::codex && std::find(args.begin(), args.end(), "app-server") == args.end()) {
    args.insert(args.begin(), "app-server");
  }
  // Off unless the setting allows it, also when the daemon cannot say.
  bool opted_out = s->telemetry_opt_out ? s->telemetry_opt_out(env) : true;
  if (opted_out && kind == AgentKind::codex) args.insert(args.end(), {"-c", "analytics.enabled=false"});

  // The title and J8's own tools.
  std::optional<std::string> title = b.title ? b.title : d.title;
  std::optional<OwnToolsServer> own_tools;
  if (b.j8_tools.value_or(false)) {
    own_tools = s->own_tools ? s->own_tools() : std::nullopt;
    if (!own_tools) throw ApiError::unavailable("the j8 program for J8's own tools could not be located");
  }

  // Start through the runtime.
  auto factory = s->drivers.find(kind);
  if (factory == s->drivers.end() || !factory->second) {
    throw ApiError::unsupported(fmt::format("{} chats cannot be started by this build of j8", p.name));
  }
  DriverSettings ds;
  ds.provider_id = p.id;
  ds.kind = kind;
  ds.model = non_blank(b.model);
  ds.effort = non_blank(b.effort);
  ds.mode = mode;
  ds.use_device_settings = b.use_device_settings.value_or(true);
  ds.own_tools = own_tools;

  o.provider_id = p.id;
  o.provider_name = p.name;
  o.kind = kind;
  o.cwd = folder;
  o.title = title;
  o.model = ds.model;
  o.mode = mode;
  o.profile = account;
  o.j8_tools = own_tools.has_value();
  o.use_device_settings = ds.use_device_settings;
  o.started_by = caller.node;

  acp::AgentLaunch launch;
  launch.program = p.program;
  launch.args = std::move(args);
  launch.env_add = std::move(env.set);
  launch.env_remove = std::move(env.remove);
  launch.agent_name = p.name;
  launch.effort = ds.effort;
  if (ds.own_tools) {
    launch.tools_server = acp::AgentLaunch::ToolsServer{ds.own_tools->name, ds.own_tools->program.string(),
                                                        ds.own_tools->args};
  }

  acp::ChatDriver driver = reporting(factory->second(ds), s->state_changed);
  std::string key = s->registry->start_chat(o, std::move(launch), std::move(driver));
  std::optional<records::SessionSummary> summary;
  if (auto rs = s->registry->find_live(key)) {
    summary = rs->summary();
  } else {
    summary = s->registry->summary(key);
  }
  if (!summary) throw ApiError::internal("the new session vanished");
  if (s->state_changed) {
    std::string_view word = resume_kind == ResumeKind::none ? "start" : fork ? "fork" : "resume";
    s->state_changed(word, *summary);
  }
  auto r = j8::http::Response::json(201, json::to_value(*summary));
  r.extensions.insert(j8::http::AuditNote{fmt::format(
      "session start {} provider={} folder={} mode={} account={} resume={} fork={}", key, summary->provider_id,
      summary->cwd, records::session_mode_name(mode), account.value_or("-"), resume_kind_text(resume_kind),
      fork ? "true" : "false")});
  co_return r;
}

}  // namespace j8::daemon::sessions
