#include "j8-acp/client/terminals.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/model/helpers.hpp"

namespace j8::acp {

namespace asio = boost::asio;

bool is_allowed_command_variable(std::string_view name) {
  static constexpr std::string_view kAllowed[] = {"CI",      "NO_COLOR", "FORCE_COLOR", "TERM", "LANG",
                                                  "LANGUAGE", "TZ",      "COLUMNS",     "LINES"};
  for (auto a : kAllowed) {
    if (name == a) return true;
  }
  return name.rfind("LC_", 0) == 0;
}

bool is_refused_command_variable(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper == "PATH" || upper == "BASH_ENV" || upper == "NODE_OPTIONS" || upper.rfind("LD_", 0) == 0 ||
         upper.rfind("DYLD_", 0) == 0;
}

struct TerminalTable::Entry {
  std::mutex m;
  std::string output;
  std::string pending_bytes;  // an incomplete character at the end of a read
  bool truncated = false;
  std::size_t limit = kTerminalOutputDefault;
  std::optional<TerminalExit> exit;
  async::Event exited;
  process::Child child;
  pid_t pgid = -1;
  bool killed = false;

  void append(std::string_view bytes) {
    std::lock_guard lock(m);
    pending_bytes.append(bytes);
    // A character cut by the read waits for the rest of it.
    std::size_t keep = pending_bytes.size(), i = keep, back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(pending_bytes[i - 1]) & 0xC0) == 0x80) --i, ++back;
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(pending_bytes[i - 1]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > 1 && need > back + 1) keep = i - 1;
    }
    output += text::to_valid_utf8(std::string_view(pending_bytes).substr(0, keep));
    pending_bytes.erase(0, keep);
    if (output.size() > limit) {
      std::size_t cut = output.size() - limit;
      while (cut < output.size() && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) ++cut;
      output.erase(0, cut);
      truncated = true;
    }
  }
  void stop() {
    std::lock_guard lock(m);
    killed = true;
    if (pgid > 0 && !exit) process::kill_tree(pgid, SIGKILL);
  }
};

namespace {

asio::awaitable<void> read_into(int fd, std::shared_ptr<TerminalTable::Entry> e) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  std::vector<char> buf(8192);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    e->append(std::string_view(buf.data(), n));
  }
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

asio::awaitable<void> wait_child(std::shared_ptr<TerminalTable::Entry> e) {
  auto status = co_await e->child.async_wait();
  {
    std::lock_guard lock(e->m);
    TerminalExit x;
    if (status.code) x.code = *status.code;
    if (status.signal) x.signal = signal_name(*status.signal);
    e->exit = x;
    // Whatever the command left behind in its group goes with it.
    if (e->pgid > 0) process::kill_tree(e->pgid, SIGKILL);
  }
  e->exited.set();
}

}  // namespace

TerminalTable::~TerminalTable() { close_all(); }

bool TerminalTable::reserve() {
  std::lock_guard lock(m_);
  if (entries_.size() + reserved_ >= kMaxTerminals) return false;
  ++reserved_;
  return true;
}

void TerminalTable::give_back() {
  std::lock_guard lock(m_);
  if (reserved_ > 0) --reserved_;
}

std::variant<std::string, std::string> TerminalTable::create(const Spec& spec) {
  using R = std::variant<std::string, std::string>;
  const char* path_env = std::getenv("PATH");
  std::optional<std::filesystem::path> program;
  if (spec.command.find('/') != std::string::npos) {
    program = std::filesystem::path(spec.command).is_absolute() ? std::filesystem::path(spec.command)
                                                                : spec.cwd / spec.command;
  } else {
    program = process::find_program(spec.command, path_env ? path_env : "/usr/bin:/bin");
  }
  if (!program || ::access(program->c_str(), X_OK) != 0) {
    give_back();
    return R(std::in_place_index<1>, "not_found: " + spec.command + " was not found on this device");
  }
  process::SpawnOptions o;
  o.argv.push_back(program->string());
  o.argv.insert(o.argv.end(), spec.args.begin(), spec.args.end());
  o.cwd = spec.cwd;
  o.in = process::Stdio::Null;
  o.out = o.err = process::Stdio::Pipe;
  for (const auto& [k, v] : spec.env) o.env_changes[k] = v;
  auto e = std::make_shared<Entry>();
  e->limit = spec.output_limit;
  try {
    e->child = process::spawn(o);
  } catch (const std::exception& ex) {
    give_back();
    return R(std::in_place_index<1>, std::string("spawn: ") + ex.what());
  }
  e->pgid = e->child.pid();
  int out = e->child.take_stdout(), err = e->child.take_stderr();
  std::string id = "term_" + random_hex_id(6);
  {
    std::lock_guard lock(m_);
    if (reserved_ > 0) --reserved_;
    entries_[id] = e;
  }
  async::spawn(read_into(out, e));
  async::spawn(read_into(err, e));
  async::spawn(wait_child(e));
  return R(std::in_place_index<0>, id);
}

std::optional<TerminalSnapshot> TerminalTable::snapshot(const std::string& id) const {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    e = it->second;
  }
  std::lock_guard lock(e->m);
  return TerminalSnapshot{e->output, e->truncated, e->exit};
}

asio::awaitable<std::optional<TerminalExit>> TerminalTable::wait_for_exit(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) co_return std::nullopt;
    e = it->second;
  }
  co_await e->exited.wait();
  std::lock_guard lock(e->m);
  co_return e->exit;
}

bool TerminalTable::kill(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    e = it->second;
  }
  e->stop();
  return true;
}

void TerminalTable::release(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    e = it->second;
    entries_.erase(it);
  }
  e->stop();
}

void TerminalTable::close_all() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(m_);
    all.swap(entries_);
  }
  for (auto& [id, e] : all) e->stop();
}

boost::json::object terminal_output_answer(const TerminalSnapshot& s) {
  boost::json::object o;
  o["output"] = s.output;
  o["truncated"] = s.truncated;
  if (s.exit) {
    boost::json::object x;
    x["exitCode"] = s.exit->code ? boost::json::value(*s.exit->code) : boost::json::value(nullptr);
    x["signal"] = s.exit->signal ? boost::json::value(*s.exit->signal) : boost::json::value(nullptr);
    o["exitStatus"] = std::move(x);
  }
  return o;
}

}  // namespace j8::acp
