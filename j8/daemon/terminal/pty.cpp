#include "j8/daemon/terminal/pty.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/terminal/shell.hpp"
#include "j8/daemon/terminal/log_target.hpp"

namespace j8::daemon::terminal {
namespace {

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int set_size(int master, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  return ::ioctl(master, TIOCSWINSZ, &ws);
}

// The master side and its slave's path.
std::pair<fs::Fd, std::string> open_pty(std::uint16_t cols, std::uint16_t rows) {
  auto fail = [](int err) { return ApiError::internal("cannot open a pseudo-terminal: " + errno_text(err)); };
  fs::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) throw fail(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) throw fail(errno);
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) throw fail(rc);
  if (set_size(master.get(), cols, rows) != 0) throw fail(errno);
  // Shared by every descriptor of it: the session's own writes never block.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw fail(errno);
  return {std::move(master), std::string(name)};
}

fs::Fd clone_master(int master, std::string_view what) {
  fs::Fd fd(::fcntl(master, F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) throw ApiError::internal(std::string(what) + ": " + errno_text(errno));
  return fd;
}

template <class Fn>
void start_thread(const char* name, Fn fn) {
  try {
    std::thread t([name, fn = std::move(fn)]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      fn();
    });
    t.detach();
  } catch (const std::system_error& e) {
    throw ApiError::internal(os_error_text(e.code()));
  }
}

}  // namespace

TerminalHandle::TerminalHandle(int master, std::shared_ptr<ShellProcess> shell, std::shared_ptr<ChunkQueue> output,
                               std::shared_ptr<ChunkQueue> input, std::shared_ptr<ExitQueue> exit,
                               std::shared_ptr<DirectOutput> direct)
    : master_(master),
      shell_(std::move(shell)),
      output_(std::move(output)),
      input_(std::move(input)),
      exit_(std::move(exit)),
      direct_(std::move(direct)) {}

TerminalHandle::~TerminalHandle() {
  direct_->set(nullptr);
  output_->close();
  input_->close();
  shell_->end();
  ::close(master_);
}

std::uint32_t TerminalHandle::pid() const { return static_cast<std::uint32_t>(shell_->pid()); }

boost::asio::awaitable<std::optional<std::uint32_t>> TerminalHandle::exit_code(
    std::chrono::steady_clock::duration limit) {
  auto popping = exit_->pop_async();
  auto timed = async::with_timeout(limit, std::move(popping));
  auto code = co_await std::move(timed);
  if (!code) co_return std::nullopt;
  co_return *code;
}

boost::asio::awaitable<bool> TerminalHandle::send_input(Chunk chunk) {
  if (input_->try_direct(chunk, [fd = master_](Chunk& c) { write_input_now(fd, c); })) co_return true;
  auto pushing = input_->push(std::move(chunk));
  co_return co_await std::move(pushing);
}

void TerminalHandle::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(master_mu_);
  if (set_size(master_, cols, rows) != 0) log::debug(kLog, "pty resize failed: {}", errno_text(errno));
}

void TerminalHandle::kill() { shell_->end(); }

std::unique_ptr<TerminalHandle> start_terminal(const TerminalSpec& spec) {
  auto [master, slave] = open_pty(spec.cols, spec.rows);

  process::SpawnOptions o;
  o.argv.push_back(spec.program);
  o.argv.insert(o.argv.end(), spec.args.begin(), spec.args.end());
  o.env = terminal_environment();
  if (spec.cwd && is_folder(*spec.cwd)) o.cwd = *spec.cwd;
  o.in = o.out = o.err = process::Stdio::Inherit;
  o.terminal = slave;
  std::shared_ptr<ShellProcess> shell;
  try {
    shell = std::make_shared<ShellProcess>(process::spawn(o));
  } catch (const process::SpawnError& e) {
    throw ApiError::internal("cannot start " + spec.program + ": " + errno_text(e.error()));
  }
  // From here on a failure must not leave the shell running.
  struct EndUnlessKept {
    std::shared_ptr<ShellProcess> shell;
    bool kept = false;
    ~EndUnlessKept() {
      if (kept) return;
      shell->signal_session(SIGKILL);
      shell->collect();
    }
  } guard{shell};

  fs::Fd reader = clone_master(master.get(), "pty reader");
  fs::Fd writer = clone_master(master.get(), "pty writer");
  auto input = std::make_shared<ChunkQueue>(kInputChunks);
  auto output = std::make_shared<ChunkQueue>(kOutputChunks);
  auto exit = std::make_shared<ExitQueue>(1);
  auto direct = std::make_shared<DirectOutput>();

  start_thread("j8-pty-read",
               [fd = reader.release(), output, input, direct] { pty_reader_thread(fd, output, input, direct); });
  start_thread("j8-pty-write", [fd = writer.release(), input] { pty_writer_thread(fd, input); });
  start_thread("j8-pty-wait", [shell, exit] { pty_exit_thread(shell, exit); });
  guard.kept = true;
  return std::make_unique<TerminalHandle>(master.release(), shell, output, input, exit, direct);
}

}  // namespace j8::daemon::terminal
