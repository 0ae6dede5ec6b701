/*
 * Starts programs, waits for them, ends them and collects their output. spawn uses posix_spawn, or
 * a fork on one lasting thread for a child that must end with this process; either way the result
 * is a Child that owns the pid, a pidfd and our pipe ends. run_capture drives a Child with one
 * poll loop, and async_run_capture runs the same loop on a pool and stops it through an eventfd. A
 * Child signals its process only until the exit status has been collected, because from then on
 * the kernel may give the pid to another process.
 */
#include "base/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <filesystem>
#include <set>
#include <functional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/fd.hpp"

extern char** environ;

namespace j8::process {

namespace {

std::string os_text(int err) { return j8::os_error_text(std::error_code(err, std::generic_category())); }

// Leaves -1 behind, so a second call does nothing. Closing the same number twice could hit a file
// that another thread has opened meanwhile.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

using j8::fs::Fd;

// Sets the code or the signal, not both: exit(3) gives code 3, and death by SIGKILL gives signal
// 9. With neither set, describe() says "unknown status".
ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

// A given env replaces ours entirely; the changes are applied last in both cases, and a change
// without a value removes the name.
std::map<std::string, std::string> child_environment(const SpawnOptions& o) {
  std::map<std::string, std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      // Only the first '=' separates, so "A=b=c" gives A the value "b=c". Entries without one are
      // skipped, and of two entries with one name the first stays.
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : o.env_changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  return env;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Repeats a wait that a signal interrupted. Returns 0 only under WNOHANG while the child still
// runs, and a negative value with errno set on failure.
pid_t wait_pid(pid_t pid, int options, int& wstatus) {
  for (;;) {
    pid_t r = ::waitpid(pid, &wstatus, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown status";
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path) {
  auto runnable = [](const std::string& p) {
    struct stat st;
    // Folders can pass the X_OK check too, so the file type is checked first.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and never searched for.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (runnable(p)) return std::filesystem::path(p);
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    auto end = path.find(':', start);
    auto dir = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty entry means the current folder: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin. An empty search path therefore tries the current folder alone.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (runnable(candidate)) return std::filesystem::path(candidate);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

void kill_tree(pid_t pgid, int sig) {
  // A negative number addresses the whole group. Zero must not get through, since kill(0) would
  // signal our own group.
  if (pgid > 0) ::kill(-pgid, sig);
}

namespace {

struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  long pgrp = 0, session = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

// The variable a child that ends with us carries: our pid and start time,
// so that a later process tells our leftovers from a live starter's own.
constexpr std::string_view kStarterName = "J8_STARTED_BY";

// A file under /proc whole (they show no size), or nothing when it cannot be
// read. Plain reads: a start reads two of them for every process.
std::optional<std::string> read_proc_file(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  if (fs::read_to_end(fd.get(), out)) return std::nullopt;
  return out;
}

// /proc/<pid>/stat: pid (comm) state ppid pgrp session ... starttime (the
// 22nd field); comm may hold blanks and ')'.
std::optional<ProcStat> read_stat(pid_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  // The last ')' ends the name, whatever the name holds: in "12 (a) b) S 1 12 12" the fields start
  // at S.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // The fields after comm, from the state (the 3rd) on.
  std::vector<std::string_view> fields;
  // Twenty fields are enough: the state is the 3rd of the line and has index 0 here, so the 22nd,
  // the start time, has index 19.
  for (std::string_view rest = line.substr(close + 1); fields.size() < 20;) {
    const auto begin = rest.find_first_not_of(" \t");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(" \t"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  auto number = [](std::string_view f, auto& out) {
    const auto r = std::from_chars(f.data(), f.data() + f.size(), out);
    return r.ec == std::errc() && r.ptr == f.data() + f.size();
  };
  ProcStat st;
  st.pid = pid;
  long ppid = 0;
  if (fields.size() < 4 || !number(fields[1], ppid) || !number(fields[2], st.pgrp) ||
      !number(fields[3], st.session)) {
    return std::nullopt;
  }
  st.state = fields[0].front();
  // A missing start time does not reject the process; group and session are still usable, and the
  // start counts as 0.
  if (fields.size() < 20 || !number(fields[19], st.start)) st.start = 0;
  return st;
}

// fn(stat) for every process /proc lists now.
void for_each_process(const std::function<void(const ProcStat&)>& fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the entries made of digits are processes; /proc also holds names such as "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; it is then left out without an error.
    if (auto st = read_stat(static_cast<pid_t>(std::stol(name)))) fn(*st);
  }
}

// The value of `name` in the environment of process `pid`.
std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  // The entries are separated by zero bytes. The last may lack one, so both cuts are limited to
  // what is left.
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\0'), rest.size());
    const std::string_view e = rest.substr(0, end);
    // The '=' must follow the name directly, otherwise a search for "J8" would also match
    // "J8_LOG=debug".
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return std::string(e.substr(name.size() + 1));
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
}

// "<pid>:<start>" of a process, as kStarterName holds it.
std::string identity_of(pid_t pid) {
  // A pid alone can be given out again, while pid and start time together tell two processes
  // apart: "4242:98123" is not "4242:99500". Empty when the process cannot be read.
  auto st = read_stat(pid);
  return st ? std::to_string(pid) + ":" + std::to_string(st->start) : std::string();
}

const std::string& own_identity() {
  static const std::string id = identity_of(::getpid());
  return id;
}

// Whether the process that started `pid` (its kStarterName) still runs:
// its leftovers are then its own business.
bool starter_lives(pid_t pid) {
  auto starter = environment_value(pid, kStarterName);
  // Without a readable mark nobody is known to look after the process, so it counts as having no
  // living starter.
  if (!starter || starter->empty()) return false;
  const auto colon = starter->find(':');
  if (colon == std::string::npos) return false;
  const pid_t starter_pid = static_cast<pid_t>(std::atol(starter->substr(0, colon).c_str()));
  // The whole identity is compared, so a new process that got the starter's old pid does not pass
  // for the starter.
  return starter_pid > 0 && identity_of(starter_pid) == *starter;
}

bool is_ours(pid_t pid) {
  struct stat owner {};
  // The owner of a process's folder under /proc is normally its effective user, which is compared
  // with ours.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && owner.st_uid == ::geteuid();
}

}  // namespace

bool kill_session(pid_t sid, int sig) {
  if (sid <= 0) return false;
  // The groups are gathered first, as a set, so each gets the signal once however many members it
  // has.
  std::set<pid_t> groups;
  for_each_process([&](const ProcStat& st) {
    // A zombie has ended already and only waits to be collected. Counting it would make the
    // function report a live session that no signal can clear.
    if (st.session == sid && st.state != 'Z') groups.insert(static_cast<pid_t>(st.pgrp));
  });
  for (pid_t g : groups) ::kill(-g, sig);
  return !groups.empty();
}

std::size_t end_groups_marked(std::string_view name, const std::function<bool(std::string_view value)>& ours) {
  std::set<pid_t> groups;
  const pid_t self = ::getpgrp();
  for_each_process([&](const ProcStat& st) {
    // The checks that need no further file come first. Groups 0 and 1 are left out because kill(0)
    // means our own group and kill(-1) every process we may signal; our own group is spared as
    // well.
    if (st.state == 'Z' || st.pgrp <= 1 || st.pgrp == self || !is_ours(st.pid)) return;
    // One marked member whose starter is gone is enough to end its whole group, including members
    // without the mark.
    if (auto v = environment_value(st.pid, name); v && ours(*v) && !starter_lives(st.pid)) {
      groups.insert(static_cast<pid_t>(st.pgrp));
    }
  });
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  // Counts the groups that were signalled, not the processes, and does not wait for them to end.
  return groups.size();
}

// ---- Child ----

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      own_group_(o.own_group_),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  // Without this check a self-assignment would close the descriptors it is about to take over.
  if (this != &o) {
    // The old child is let go just as at the end of its life, then the object is built again in
    // place. This relies on the move constructor not throwing.
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  // The pipes close first, so a child that waits for the end of its input can finish. The child
  // itself is not signalled.
  close_all();
  if (pid_ > 0 && !status_ && !try_wait()) {
    // Still running: collect it later so it does not stay a zombie.
    std::thread([pid = pid_] {
      int ws;
      wait_pid(pid, 0, ws);
    }).detach();
  }
  close_fd(pidfd_);
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

// The caller owns the descriptor from here on. The member becomes -1, so the destructor leaves it
// alone, and a second call returns -1.
int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }
void Child::close_stdin() { close_fd(in_); }

ExitStatus Child::wait() {
  // A child can be collected only once; a second waitpid would fail, so the status is kept and
  // returned again.
  if (status_) return *status_;
  int ws = 0;
  if (wait_pid(pid_, 0, ws) < 0) throw j8::Error("waiting for process " + std::to_string(pid_) + ": " + os_text(errno));
  status_ = decode(ws);
  return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  int ws = 0;
  pid_t r = wait_pid(pid_, WNOHANG, ws);
  if (r < 0) throw j8::Error("waiting for process " + std::to_string(pid_) + ": " + os_text(errno));
  if (r == 0) return std::nullopt;
  status_ = decode(ws);
  return status_;
}

boost::asio::awaitable<ExitStatus> Child::async_wait() {
  namespace asio = boost::asio;
  if (status_) co_return *status_;
  // The stream descriptor closes what it is given, so it gets a duplicate and pidfd_ stays usable
  // for later waits.
  int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw j8::Error("waiting for process " + std::to_string(pid_) + ": " + os_text(errno));
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  for (;;) {
    // A pidfd turns readable when its process ends. Trying first covers a child that has already
    // ended, and the next round collects it after the wake-up.
    if (auto s = try_wait()) co_return *s;
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

boost::asio::awaitable<ExitStatus> Child::async_end_group(std::chrono::milliseconds grace) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  if (status_) co_return *status_;
  kill_group(SIGTERM);
  int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  // Without a duplicate there is nothing to wait on, so the grace period is skipped and SIGKILL
  // follows at once.
  if (fd >= 0) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor sd(ex, fd);
    asio::steady_timer timer(ex, grace);
    boost::system::error_code ended, waited;
    // Whichever comes first, the leader's end or the timer, ends the wait. The errors go into
    // variables, so the cancelled side does not throw.
    co_await j8::async::on_own_strand(
        sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ended)) ||
        timer.async_wait(asio::redirect_error(asio::use_awaitable, waited)));
  }
  // Sent even when the leader ended in time, since other members may have ignored SIGTERM. The
  // leader is not collected before the next line, so the group's number cannot have been reused.
  kill_group(SIGKILL);
  co_return co_await async_wait();
}

void Child::kill_group(int sig) {
  // After collection the number may belong to a stranger, so nothing is sent.
  if (pid_ <= 0 || status_) return;
  if (own_group_) kill_tree(pid_, sig);
  else ::kill(pid_, sig);
}

// ---- spawn ----

namespace {

// What the child of a fork does before it runs the program; only calls
// that are safe after a fork in a process with threads.
struct ForkPlan {
  // The pointers are borrowed from the caller, which stays blocked until the fork is done; the
  // child then reads its own copy of that memory.
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fds[3] = {-1, -1, -1};  // for 0, 1, 2; -1 leaves ours
  const char* terminal = nullptr;
  const char* cwd = nullptr;
  bool own_group = true;
  pid_t parent = 0;
  int report = -1;  // close-on-exec; gets errno when the start fails
  const int* drop_caps = nullptr;
  std::size_t drop_caps_count = 0;
};

[[noreturn]] void run_forked_child(const ForkPlan& p) {
  auto fail = [&](int err) {
    // The starting process reads this number from the pipe. When execve succeeds the pipe closes
    // without a byte, and that tells it the start worked.
    ssize_t ignored = ::write(p.report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // An ignored signal would stay ignored through execve, so every signal goes back to its default.
  // Failures don't matter: SIGKILL and SIGSTOP, for example, cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.terminal) {
    // A new session also makes the child the leader of a new group, so this branch needs no
    // setpgid.
    if (::setsid() < 0) fail(errno);
    int t = ::open(p.terminal, O_RDWR);  // after setsid: the session's terminal
    if (t < 0) fail(errno);
    for (int i = 0; i < 3; ++i) {
      // When t is above 2 it stays open as a spare, and the close-on-exec marking further down
      // removes it at execve.
      if (t != i && ::dup2(t, i) < 0) fail(errno);
    }
  } else {
    if (p.own_group && ::setpgid(0, 0) != 0) fail(errno);
    for (int i = 0; i < 3; ++i) {
      if (p.fds[i] >= 0 && ::dup2(p.fds[i], i) < 0) fail(errno);
    }
  }
  // Killed once the starting thread ends, which lives as long as we do; a
  // parent already gone before this line is caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != p.parent) ::_exit(127);
  // Descriptors opened without close-on-exec by other threads stay out of
  // the child too.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (p.cwd && ::chdir(p.cwd) != 0) fail(errno);
  for (std::size_t i = 0; i < p.drop_caps_count; ++i) {
    // EINVAL means that this kernel does not know the capability, so there is nothing to drop.
    // Other failures stop the start.
    if (::prctl(PR_CAPBSET_DROP, p.drop_caps[i], 0, 0, 0) != 0 && errno != EINVAL) fail(errno);
  }
  // Keeps execve from granting privileges through set-user-ID bits or file capabilities.
  if (p.drop_caps_count && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
  ::execve(p.program, p.argv, p.envp);
  // Reached only when execve failed, since on success it does not return.
  fail(errno);
}

// One thread that starts the children that must end with this process: the
// kernel sends their death signal when the thread that started them ends,
// and this one never does.
class LastingStarter {
 public:
  static LastingStarter& get() {
    static LastingStarter* s = new LastingStarter();  // never destroyed: the thread outlives main
    return *s;
  }
  pid_t fork_child(const ForkPlan& plan) {
    // The plan is captured by reference, which holds because this function does not return before
    // the task has finished.
    std::packaged_task<pid_t()> task([&plan] {
      pid_t pid = ::fork();
      if (pid == 0) run_forked_child(plan);
      // One number carries both outcomes: a positive pid, or the errno made negative, so EAGAIN
      // (11) comes back as -11.
      return pid < 0 ? -errno : pid;
    });
    auto result = task.get_future();
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  LastingStarter() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<pid_t()> job;
        {
          std::unique_lock lock(m_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          // The job is taken out under the lock but run after it is released, so other threads can
          // queue work during a fork. Jobs run one after another, in the order they came.
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> jobs_;
};

// Forks on the lasting thread; the program's start failure as an errno.
int fork_ending_with_us(pid_t& pid, const std::filesystem::path& program, const SpawnOptions& o, char* const* argv,
                        char* const* envp, const Fd (&child_end)[3], const Fd& null_fd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd read_end(report[0]), write_end(report[1]);
  const Stdio modes[3] = {o.in, o.out, o.err};
  ForkPlan plan;
  plan.program = program.c_str();
  plan.argv = argv;
  plan.envp = envp;
  // Modes other than Pipe and Null keep -1, and the child then inherits our descriptor.
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) plan.fds[i] = child_end[i].get();
    else if (modes[i] == Stdio::Null) plan.fds[i] = null_fd.get();
  }
  plan.terminal = o.terminal.empty() ? nullptr : o.terminal.c_str();
  plan.cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  plan.own_group = o.own_process_group;
  plan.parent = ::getpid();
  plan.report = write_end.get();
  plan.drop_caps = o.drop_capabilities.data();
  plan.drop_caps_count = o.drop_capabilities.size();
  // Returns once the fork is done, which is before the program runs; the report pipe tells how the
  // rest went.
  pid = LastingStarter::get().fork_child(plan);
  if (pid < 0) return -pid;
  // Our copy must close before the read. While it is open the pipe never ends, and a successful
  // start would block here forever.
  write_end.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A whole number means that the start failed and the child is exiting, so it is collected here
  // and leaves no zombie. An empty read counts as started.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int wstatus = 0;
    wait_pid(pid, 0, wstatus);
    return err;
  }
  return 0;
}

}  // namespace

Child spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw SpawnError("failed to start a program: no program given", EINVAL);
  // The posix_spawn path has no step that drops capabilities, so the request is refused rather
  // than ignored.
  if (!o.drop_capabilities.empty() && !o.end_with_us)
    throw SpawnError("failed to start `" + o.argv[0] + "`: capabilities are dropped only for a child that ends with us", EINVAL);
  const std::string& name = o.argv[0];
  auto fail = [&](int err) -> SpawnError {
    return SpawnError("failed to start `" + name + "`: " + os_text(err), err);
  };

  auto env = child_environment(o);
  // Set after the caller's changes, so those cannot replace the mark that end_groups_marked relies
  // on.
  if (o.end_with_us) env[std::string(kStarterName)] = own_identity();
  auto path_it = env.find("PATH");
  // The search uses the PATH the child will see, which may differ from ours, and a fixed list when
  // there is none.
  std::string path = path_it != env.end() ? path_it->second : "/bin:/usr/bin";
  auto program = find_program(name, path);
  if (!program) throw fail(ENOENT);

  // Parent and child ends; all close-on-exec, dup2 clears it on 0/1/2.
  Fd child_end[3], parent_end[3];
  const Stdio modes[3] = {o.in, o.out, o.err};
  Fd null_fd;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) throw fail(errno);
      // pipe: p[0] read end, p[1] write end.
      child_end[i].reset(i == 0 ? p[0] : p[1]);
      // The child reads from stdin and writes to the other two, so for index 0 we keep the write
      // end and otherwise the read end.
      parent_end[i].reset(i == 0 ? p[1] : p[0]);
    } else if (modes[i] == Stdio::Null && null_fd.get() < 0) {
      // Opened at the first stream that needs it and shared by the others; read and write access
      // makes it fit for input and output.
      null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (null_fd.get() < 0) throw fail(errno);
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Frees both objects on each way out, including the throws below.
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  const bool on_terminal = !o.terminal.empty();
  // File actions run in the order they are added. These copies must come before the step that
  // closes everything from 3 up, which would take their sources away.
  for (int i = 0; i < 3 && !on_terminal; ++i) {
    if (modes[i] == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, child_end[i].get(), i);
    else if (modes[i] == Stdio::Null) posix_spawn_file_actions_adddup2(&fa, null_fd.get(), i);
  }
  if (on_terminal) {
    // Opened after setsid, so the terminal becomes the session's own.
    posix_spawn_file_actions_addopen(&fa, 0, o.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  }
  // Descriptors opened without close-on-exec by other threads stay out of
  // the child too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals and the signal mask pass through exec, so the child gets default actions and
  // an empty mask instead of ours.
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (on_terminal) {
    flags |= POSIX_SPAWN_SETSID;  // leads its session and its group
  } else if (o.own_process_group) {
    // Group 0 means a new group numbered like the child's pid, which is why kill_group can use the
    // pid as the group.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Taken only once env_strings is complete: if that vector grew later, strings could move and
  // these pointers would dangle.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Both ways return 0 or an error number, so the one check below serves both.
  int rc = o.end_with_us ? fork_ending_with_us(pid, *program, o, argv.data(), envp.data(), child_end, null_fd)
                         : ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) throw fail(rc);

  Child c;
  c.pid_ = pid;
  c.own_group_ = o.own_process_group || on_terminal;
  // The child has not been collected yet, so its pid still names it even if it has already ended.
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (c.pidfd_ < 0) {
    int err = errno;
    // Without a pidfd the asynchronous waits could not work, so the child is killed and collected
    // before the error leaves. errno was saved first because these calls may change it.
    c.kill_group(SIGKILL);
    c.wait();
    throw fail(err);
  }
  // Ownership passes only here, after the last throw; until then the Fd objects close the pipes.
  // The child's ends close on return, which lets our reads see the end of the output.
  c.in_ = parent_end[0].release();
  c.out_ = parent_end[1].release();
  c.err_ = parent_end[2].release();
  return c;
}

// ---- run_capture ----

namespace {

using Clock = std::chrono::steady_clock;

CaptureResult capture(const std::vector<std::string>& argv, const CaptureOptions& o, int stop_fd) {
  SpawnOptions so;
  so.argv = argv;
  so.env = o.env;
  so.env_changes = o.env_changes;
  so.cwd = o.cwd;
  // Without input the program reads from /dev/null and sees the end at once, instead of waiting on
  // our own stdin.
  so.in = o.stdin_data.empty() ? Stdio::Null : Stdio::Pipe;
  so.out = Stdio::Pipe;
  so.err = Stdio::Pipe;
  Child child = spawn(so);

  Fd in(child.take_stdin()), out(child.take_stdout()), err(child.take_stderr());
  // A blocking write could hang on a full pipe while the program itself waits for us to read its
  // output; neither side would move again.
  for (int fd : {in.get(), out.get(), err.get()})
    if (fd >= 0) set_nonblocking(fd);

  CaptureResult r;
  std::size_t written = 0;
  bool exited = false;  // the leader has ended (not yet collected)
  bool killed = false;  // SIGKILL went to the group
  std::optional<Clock::time_point> deadline, kill_at;
  if (o.timeout) deadline = Clock::now() + *o.timeout;

  auto kill_now = [&] {
    child.kill_group(SIGKILL);
    killed = true;
    kill_at.reset();
  };
  // Reads until the pipe is empty for now. At its end, or on an error, the descriptor is closed,
  // and that is how the loop knows the stream is done.
  auto read_some = [](Fd& fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // EOF or error
      return;
    }
  };

  for (;;) {
    // The ordinary end needs both: output may still sit in the pipes after the leader ends, and a
    // leader may close its output long before it ends.
    if (exited && out.get() < 0 && err.get() < 0) break;
    // After SIGKILL and the leader's end, whatever still holds the pipes
    // has left the group: take what is there and stop.
    if (exited && killed) {
      if (out.get() >= 0) read_some(out, r.out);
      if (err.get() >= 0) read_some(err, r.err);
      break;
    }

    auto now = Clock::now();
    // With a timeout of 10 s and a grace of 2 s, SIGTERM goes out at 10 s and SIGKILL at 12 s.
    // Without a grace, SIGKILL goes out at 10 s.
    if (deadline && now >= *deadline && !r.timed_out) {
      r.timed_out = true;
      deadline.reset();
      if (o.kill_grace) {
        child.kill_group(SIGTERM);
        kill_at = now + *o.kill_grace;
      } else {
        kill_now();
      }
    }
    if (kill_at && now >= *kill_at) kill_now();

    std::optional<Clock::time_point> next = deadline ? deadline : kill_at;
    int wait_ms = -1;
    if (next) {
      // Rounded up, because rounding 0.4 ms down to 0 would make the loop spin until the time is
      // reached. The cap of one minute keeps the value in range; a longer wait just takes several
      // rounds.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }

    pollfd fds[5];
    int n = 0;
    // An index of -1 means that the descriptor is not in this round's list, so its result must not
    // be looked at.
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1, i_stop = -1;
    if (in.get() >= 0) fds[i_in = n++] = {in.get(), POLLOUT, 0};
    if (out.get() >= 0) fds[i_out = n++] = {out.get(), POLLIN, 0};
    if (err.get() >= 0) fds[i_err = n++] = {err.get(), POLLIN, 0};
    // The pidfd stays readable once the leader has ended, and poll would return at once each
    // round. The stop descriptor is left out after the kill for the same reason.
    if (!exited) fds[i_pid = n++] = {child.pidfd(), POLLIN, 0};
    if (stop_fd >= 0 && !killed) fds[i_stop = n++] = {stop_fd, POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // The group must not outlive the error: it is killed and its leader collected before the
      // throw.
      kill_now();
      child.wait();
      throw j8::Error("waiting for `" + argv[0] + "`: " + os_text(e));
    }
    if (i_in >= 0 && fds[i_in].revents) {
      while (written < o.stdin_data.size()) {
        ssize_t w = ::write(in.get(), o.stdin_data.data() + written, o.stdin_data.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else {
          // The program no longer takes input, which is no failure of the run; the rest counts as
          // written, so the pipe closes below.
          if (w < 0 && errno != EAGAIN) written = o.stdin_data.size();  // EPIPE: reader gone
          break;
        }
      }
      // Closing the pipe tells the program that its input is complete; one that reads to the end
      // would otherwise never finish.
      if (written >= o.stdin_data.size()) in.reset();
    }
    // Not only POLLIN counts: a closed pipe may report just POLLHUP, and the read then finds the
    // end.
    if (i_out >= 0 && fds[i_out].revents) read_some(out, r.out);
    if (i_err >= 0 && fds[i_err].revents) read_some(err, r.err);
    if (i_pid >= 0 && fds[i_pid].revents) {
      exited = true;
      // Input that is still unwritten is dropped, since the program it was meant for has ended.
      in.reset();
    }
    if (i_stop >= 0 && fds[i_stop].revents) kill_now();
  }

  // Members of a timed-out group that outlived the leader end too. This
  // happens before the leader is collected, so the group id is still ours.
  if (r.timed_out && !killed) child.kill_group(SIGKILL);
  r.status = child.wait();
  return r;
}

}  // namespace

CaptureResult run_capture(const std::vector<std::string>& argv, const CaptureOptions& options) {
  return capture(argv, options, -1);
}

namespace {

struct AsyncCapture {
  // An eventfd shared by the waiting coroutine and the pool job; the shared pointer keeps it open
  // until the last of them lets go.
  Fd stop;
  std::optional<CaptureResult> result;
};

struct CaptureJob {
  std::shared_ptr<AsyncCapture> st;
  std::vector<std::string> argv;
  CaptureOptions options;
  // Runs on a pool thread and blocks there until the program has ended.
  CaptureResult operator()() { return capture(argv, options, st->stop.get()); }
};

boost::asio::awaitable<void> capture_on_pool(std::shared_ptr<AsyncCapture> st,
                                             std::vector<std::string> argv, CaptureOptions o) {
  // A named job, not a lambda with init-captures: g++ 12 mishandles those
  // inside a coroutine.
  CaptureJob job{st, std::move(argv), std::move(o)};
  st->result = co_await j8::async::run_blocking(std::move(job));
}

}  // namespace

boost::asio::awaitable<CaptureResult> async_run_capture(std::vector<std::string> argv,
                                                        CaptureOptions options) {
  namespace asio = boost::asio;
  auto st = std::make_shared<AsyncCapture>();
  st->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (st->stop.get() < 0) throw j8::Error("starting `" + (argv.empty() ? std::string() : argv[0]) + "`: " + os_text(errno));
  auto run = capture_on_pool(st, std::move(argv), std::move(options));
  auto child = j8::async::spawn_cancellable(co_await asio::this_coro::executor, std::move(run));
  // Cancelled: the child's group ends at once, and the pool job returns.
  std::function<void()> end_child = [st] {
    // An eventfd takes exactly eight bytes and adds them to its counter. Any value above zero
    // makes it readable, which wakes the poll in capture and has the group killed.
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(st->stop.get(), &one, sizeof one);
  };
  std::exception_ptr failure = co_await j8::async::await_child(child, std::move(end_child));
  // Comes before the result is used, because a run that failed leaves it empty.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*st->result);
}

boost::asio::awaitable<CaptureResult> async_run_capture(std::vector<std::string> argv) {
  return async_run_capture(std::move(argv), CaptureOptions{});
}

}  // namespace j8::process
