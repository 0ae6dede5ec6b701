#include "base/async/runtime.hpp"

#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/free_memory.hpp"
#include "base/async/sync.hpp"
#include "base/error/error.hpp"

// The program may run on mimalloc (j8 does); a program without it leaves
// this weak symbol unresolved.
#if __has_include(<mimalloc.h>)
#include <mimalloc.h>
#pragma weak mi_option_set
#pragma weak mi_collect
#pragma weak mi_option_get
#define J8_MIMALLOC_OPTIONS 1
#endif

namespace j8::async {

// ---- blocking pool ----

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable exit_cv;
  std::deque<detail::Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;
};

namespace {

// As long as keep_freed_memory keeps freed memory for the next burst.
constexpr std::chrono::seconds kIdleGiveBack{2};

void blocking_worker(std::shared_ptr<BlockingPool::State> s) {
  std::unique_lock lock(s->mu);
  // Whether this thread ran work since it last gave its free memory back.
  bool worked = false;
  for (;;) {
    if (s->queue.empty() && !s->stopping) {
      ++s->idle;
      // The keep-alive is read again on each wake: a shorter one set while
      // this thread waits applies to it.
      const auto since = std::chrono::steady_clock::now();
      bool got = true;
      while (got && s->queue.empty() && !s->stopping) {
        // What the thread's work allocated is often freed after it, by the
        // thread that took the result (a pass's rows): the allocator keeps
        // that on this thread's heap until this thread looks again, which a
        // parked thread never does. Once it has waited a while without work,
        // it gives that back.
        const auto until = worked ? std::min(since + kIdleGiveBack, since + s->keep_alive) : since + s->keep_alive;
        got = s->work_cv.wait_until(lock, until) == std::cv_status::no_timeout || !s->queue.empty() ||
              s->stopping;
        if (!got && worked && until < since + s->keep_alive) {
          worked = false;
          lock.unlock();
          give_back_free_memory();
          lock.lock();
          got = true;
        }
      }
      --s->idle;
      if (!got) break;
    }
    if (s->queue.empty()) break;  // stopping
    detail::Job job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    job = detail::Job();
    worked = true;
    lock.lock();
  }
  --s->threads;
  s->exit_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(detail::Job job) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) {
    lock.unlock();
    return;  // `job` is destroyed unrun
  }
  state_->queue.push_back(std::move(job));
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    // Counted before the thread runs so that shutdown waits for it.
    ++state_->threads;
    try {
      std::thread(blocking_worker, state_).detach();
    } catch (...) {
      --state_->threads;
      if (state_->threads == 0) {
        // Destroyed unrun, once the lock is released: its teardown may
        // submit again.
        job = std::move(state_->queue.back());
        state_->queue.pop_back();
        lock.unlock();
        throw;
      }
    }
  } else {
    state_->work_cv.notify_one();
  }
}

void BlockingPool::shutdown() {
  std::deque<detail::Job> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->work_cv.notify_all();
  }
  dropped.clear();
  std::unique_lock lock(state_->mu);
  state_->exit_cv.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::set_keep_alive(std::chrono::milliseconds keep_alive) {
  std::lock_guard lock(state_->mu);
  state_->keep_alive = keep_alive;
  state_->work_cv.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

// ---- runtime ----

namespace {
std::mutex g_runtime_mu;
Runtime* g_runtime = nullptr;

BlockingPool& fallback_pool() {
  // Outlives every runtime; used only when none exists.
  static auto* pool = new BlockingPool(512, std::chrono::milliseconds(10'000));
  return *pool;
}

BlockingPool& current_pool() {
  std::lock_guard lock(g_runtime_mu);
  return g_runtime ? g_runtime->blocking_pool() : fallback_pool();
}
}  // namespace

namespace {
void report_task_failure(std::exception_ptr e);

// A spinning thread's pause between two polls, told to the processor.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Between two polls that found nothing, a spinning thread waits this long
// without touching the context. Each poll takes the context's lock and asks
// its reactor; back to back, they kept that lock's line moving between the
// two threads' processors, and every hand-over of the busy thread waited for
// it. Where a line's round trip between processors took 450 ns (a virtual
// machine whose processors lie on different dies of the host), a GET over
// the home network with polls back to back cost 2.40-2.52 / 2.68-2.78 CPU
// s/GiB a side and switched 5,600-6,400 times per GiB on the serving side;
// with this pause 2.04-2.30 / 2.28-2.48 and 2,600-3,500.
constexpr std::chrono::microseconds kSpinPollGap{2};

// A failure thrown out of a completion handler ends that handler (and the
// connection or task it served), never the worker or the process. With
// `spin`, a thread left without work polls the context (its reactor without
// waiting) for up to that long before it sleeps: a stream's sockets and the
// other thread give it work again a few tens of microseconds later, and each
// sleep would be a switch and a wake-up.
void run_worker(asio::io_context& ctx, std::chrono::microseconds spin) {
  using Clock = std::chrono::steady_clock;
  while (true) {
    try {
      if (spin.count() == 0) {
        ctx.run();
        return;
      }
      while (!ctx.stopped()) {
        const auto until = Clock::now() + spin;
        bool found = false;
        for (;;) {
          found = ctx.poll() > 0;
          if (found || ctx.stopped()) break;
          const auto now = Clock::now();
          if (now >= until) break;
          const auto next = std::min(until, now + kSpinPollGap);
          while (Clock::now() < next) cpu_relax();
        }
        if (!found) ctx.run_one();
      }
      return;
    } catch (...) {
      report_task_failure(std::current_exception());
    }
  }
}
}  // namespace

// The processors this process may run on: a process held to a few of them
// (taskset, a container's CPU set) gains nothing from more workers than
// that, and each one more is woken for handlers it then waits to run.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// The sessions' threads spin this long before they sleep: about half the
// pauses of a stream at full speed are shorter (a GET over the home network
// paused for a median 45 us). Spinning for 100 us caught nine in ten but,
// where the cipher is slower, cost 0.15-0.25 CPU s/GiB a side and no speed;
// 40 us costs about nothing there and still halves the switches. They spin
// only with processors to spare: at least two besides the lane's own.
constexpr std::chrono::microseconds kSessionSpin{40};
constexpr unsigned kSpinProcessors = kSessionWorkers + 2;

// A context whose services can be shut down ahead of its destruction.
struct Context : asio::io_context {
  using asio::io_context::io_context;
  // Drops what waits in it; its objects held elsewhere stay usable until it
  // is destroyed.
  void drop_pending() { shutdown(); }
};

// A context and the threads that run it, started by the first use of its
// executor: a command that never uses one (`j8 --version`, most client
// commands) starts none.
struct Lane {
  Lane() = default;
  // The hint of one thread lets it run its reactor and handlers without
  // handing either to another thread.
  Lane(const char* name, unsigned n, std::chrono::microseconds spin = {})
      : ctx(static_cast<int>(n)), count(n), name(name), spin(spin) {}

  Context ctx;
  unsigned count = 1;
  // Shown by top -H and in /proc, so that a profile tells the lanes apart.
  const char* name = "j8-worker";
  // See run_worker and kSpinProcessors.
  std::chrono::microseconds spin{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::once_flag once;
  std::vector<std::thread> threads;

  void hold() { guard.emplace(ctx.get_executor()); }
  Executor executor() {
    std::call_once(once, [this] {
      try {
        const auto wait = usable_processors() >= kSpinProcessors ? spin : std::chrono::microseconds{};
        for (unsigned i = 0; i < count; ++i) {
          threads.emplace_back([c = &ctx, name = name, wait] {
            pthread_setname_np(pthread_self(), name);
            run_worker(*c, wait);
          });
        }
      } catch (...) {
        // The threads started serve alone; with none, nothing could run.
        if (threads.empty()) j8::throw_with_context("Failed building the Runtime");
      }
    });
    return ctx.get_executor();
  }
  // No thread starts from here on, and those started are joined.
  void stop_and_join() {
    std::call_once(once, [] {});
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

struct Runtime::Impl {
  Lane workers;
  asio::io_context main_ctx{1};
  Lane session{"j8-session", kSessionWorkers, kSessionSpin};
  Lane transfer{"j8-transfer", 1};
  Lane socket{"j8-socket", 1};
  Lane media{"j8-media", 1};
  BlockingPool pool;
  bool shut_down = false;
  bool in_block_on = false;

  explicit Impl(const RuntimeOptions& o) : pool(o.max_blocking_threads, o.blocking_keep_alive) {}
  Lane* lanes[5] = {&workers, &session, &transfer, &socket, &media};
};

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(const RuntimeOptions& options) {
  try {
    {
      std::lock_guard lock(g_runtime_mu);
      if (g_runtime) throw j8::Error("a runtime already exists in this process");
    }
    impl_ = std::make_unique<Impl>(options);
    unsigned n = options.worker_threads;
    if (n == 0) n = std::clamp(usable_processors(), 1u, kDefaultMaxWorkers);
    impl_->workers.count = n;
    for (Lane* lane : impl_->lanes) lane->hold();
    std::lock_guard lock(g_runtime_mu);
    g_runtime = this;
  } catch (...) {
    impl_.reset();
    j8::throw_with_context("Failed building the Runtime");
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->workers.executor(); }
Executor Runtime::session_executor() const { return impl_->session.executor(); }
Executor Runtime::transfer_executor() const { return impl_->transfer.executor(); }
Executor Runtime::socket_executor() const { return impl_->socket.executor(); }
Executor Runtime::media_executor() const { return impl_->media.executor(); }

BlockingPool& Runtime::blocking_pool() { return impl_->pool; }

Executor session_executor_or(const Executor& fallback) {
  auto* rt = Runtime::current();
  return rt ? rt->session_executor() : fallback;
}

Executor transfer_executor_or(const Executor& fallback) {
  auto* rt = Runtime::current();
  return rt ? rt->transfer_executor() : fallback;
}

Executor socket_executor_or(const Executor& fallback) {
  auto* rt = Runtime::current();
  return rt ? rt->socket_executor() : fallback;
}

Runtime* Runtime::current() {
  std::lock_guard lock(g_runtime_mu);
  return g_runtime;
}

void Runtime::block_on(asio::awaitable<void> main) {
  if (impl_->shut_down) throw j8::Error("the runtime has been shut down");
  if (impl_->in_block_on) throw j8::Error("block_on is already running");
  impl_->in_block_on = true;
  std::exception_ptr failure;
  bool finished = false;
  auto& ctx = impl_->main_ctx;
  ctx.restart();
  // The main coroutine may wait on work elsewhere with nothing queued here.
  auto guard = asio::make_work_guard(ctx);
  asio::co_spawn(ctx, std::move(main), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    guard.reset();
    ctx.stop();
  });
  try {
    while (!finished) {
      ctx.run();
      if (!finished) ctx.restart();
    }
  } catch (...) {
    impl_->in_block_on = false;
    throw;
  }
  impl_->in_block_on = false;
  if (failure) std::rethrow_exception(failure);
}

void Runtime::shutdown() {
  if (!impl_ || impl_->shut_down) return;
  impl_->shut_down = true;
  for (Lane* lane : impl_->lanes) lane->stop_and_join();
  // Running blocking work finishes; its completions land in the stopped
  // contexts and are dropped with them below.
  impl_->pool.shutdown();
  // Tasks of each context hold timers and sockets of the others: all drop
  // their pending tasks before any is destroyed.
  for (Lane* lane : impl_->lanes) lane->ctx.drop_pending();
  {
    std::lock_guard lock(g_runtime_mu);
    if (g_runtime == this) g_runtime = nullptr;
  }
  impl_.reset();
}

// ---- run_blocking ----

namespace detail {

asio::awaitable<void> run_blocking_erased(Job job) {
  BlockingPool& pool = current_pool();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&pool](auto handler, Job job) {
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        pool.submit(Job([job = std::move(job), handler = std::move(handler),
                         ex = std::move(ex)]() mutable {
          std::exception_ptr failure;
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
          job = Job();
          asio::post(ex, [handler = std::move(handler), failure]() mutable {
            std::move(handler)(failure);
          });
        }));
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace detail

// ---- tasks ----

namespace {
std::mutex g_failure_mu;
std::function<void(std::exception_ptr)> g_failure_handler;

void report_task_failure(std::exception_ptr e) {
  if (!e || is_cancellation(e)) return;
  std::function<void(std::exception_ptr)> h;
  {
    std::lock_guard lock(g_failure_mu);
    h = g_failure_handler;
  }
  if (h) {
    h(e);
  } else {
    std::string line = "background task failed: " + j8::error_chain(e) + "\n";
    std::fputs(line.c_str(), stderr);
  }
}
}  // namespace

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void set_task_failure_handler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(g_failure_mu);
  g_failure_handler = std::move(handler);
}

void spawn(const Executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) { report_task_failure(e); });
}

void spawn(asio::awaitable<void> task) {
  Runtime* rt = Runtime::current();
  if (!rt) throw j8::Error("no runtime is running");
  spawn(rt->executor(), std::move(task));
}

struct TaskHandle::State {
  // `ex` runs one handler at a time: a strand, or a context of one thread.
  explicit State(const Executor& ex) : strand(ex) {}
  Executor strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::mutex mu;
  bool done = false;
  std::exception_ptr failure;
  Event finished;
};

TaskHandle spawn_cancellable(const Executor& ex, asio::awaitable<void> task) {
  return TaskHandle::start(asio::make_strand(ex), std::move(task));
}

TaskHandle TaskHandle::start(const Executor& ex, asio::awaitable<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(ex);
  auto st = h.state_;
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     st->signal.slot(),
                     asio::bind_executor(st->strand, [st](std::exception_ptr e) {
                       {
                         std::lock_guard lock(st->mu);
                         st->done = true;
                         st->failure = e;
                       }
                       // The finishing coroutine still uses the signal's
                       // slot; keep `st` alive until it is fully gone.
                       asio::post(st->strand, [st] {});
                       st->finished.set();
                     })));
  return h;
}

void TaskHandle::cancel() const {
  auto st = state_;
  asio::post(st->strand, [st] {
    {
      std::lock_guard lock(st->mu);
      if (st->done) return;
    }
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

asio::awaitable<void> TaskHandle::join() const {
  auto st = state_;
  co_await st->finished.wait();
  std::exception_ptr e;
  {
    std::lock_guard lock(st->mu);
    e = st->failure;
  }
  if (e) std::rethrow_exception(e);
}

asio::awaitable<std::exception_ptr> await_child(TaskHandle child, std::function<void()> stop) {
  auto st = child.state_;
  std::exception_ptr ours;
  try {
    co_await st->finished.wait();
  } catch (...) {
    ours = std::current_exception();
  }
  if (ours) {
    if (stop) {
      stop();
    } else {
      child.cancel();
    }
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await st->finished.wait();
    std::rethrow_exception(ours);
  }
  std::exception_ptr failure;
  {
    std::lock_guard lock(st->mu);
    failure = st->failure;
  }
  co_return failure;
}

// Not asio's co_spawn(ex, task, use_awaitable): its cancel reaches `ex`
// through a post that names the caller's cancellation state by address, and
// when the task ends before that post runs, the caller has already freed it.
asio::awaitable<void> run_on(const Executor& ex, asio::awaitable<void> task) {
  if (auto failure = co_await await_child(TaskHandle::start(ex, std::move(task)))) std::rethrow_exception(failure);
}

asio::awaitable<std::exception_ptr> await_child(TaskHandle child) {
  std::function<void()> cancel_it;
  return await_child(std::move(child), std::move(cancel_it));
}

namespace {

// The tasks of one join_all_first_error and its first failure.
struct TaskGroup {
  std::mutex mu;
  std::exception_ptr first;
  std::vector<TaskHandle> members;

  void cancel_all() {
    std::vector<TaskHandle> all;
    {
      std::lock_guard lock(mu);
      all = members;
    }
    for (auto& t : all) t.cancel();
  }
};

asio::awaitable<void> run_in_group(asio::awaitable<void> task, std::shared_ptr<TaskGroup> group) {
  try {
    co_await std::move(task);
  } catch (...) {
    bool first = false;
    {
      std::lock_guard lock(group->mu);
      if (!group->first) {
        group->first = std::current_exception();
        first = true;
      }
    }
    if (first) group->cancel_all();
  }
}

}  // namespace

asio::awaitable<void> join_all_first_error(std::vector<asio::awaitable<void>> tasks) {
  auto group = std::make_shared<TaskGroup>();
  const Executor ex = co_await asio::this_coro::executor;
  for (auto& task : tasks) {
    auto member = run_in_group(std::move(task), group);
    TaskHandle handle = spawn_cancellable(ex, std::move(member));
    bool failed_already = false;
    {
      std::lock_guard lock(group->mu);
      group->members.push_back(handle);
      failed_already = group->first != nullptr;
    }
    if (failed_already) handle.cancel();
  }
  std::vector<TaskHandle> members;
  {
    std::lock_guard lock(group->mu);
    members = group->members;
  }
  std::exception_ptr ours;
  for (auto& m : members) {
    std::function<void()> cancel_all = [group] { group->cancel_all(); };
    try {
      co_await await_child(m, std::move(cancel_all));
    } catch (...) {
      // Cancelled: the others were cancelled too; their ends are still
      // waited for, with cancellation now off.
      ours = std::current_exception();
    }
  }
  if (ours) std::rethrow_exception(ours);
  std::exception_ptr first;
  {
    std::lock_guard lock(group->mu);
    first = group->first;
  }
  if (first) std::rethrow_exception(first);
}

// Records and frames of a session are allocated on one thread and freed on
// another, in bursts of its window. With glibc's default 128 KiB trim
// threshold, each burst that frees memory hands it back to the kernel and
// the next one faults it in again, page by page: that cost more than the
// cipher. Free memory is kept up to 16 MiB per arena instead, and buffers up
// to 4 MiB come from the heap rather than from mmap. mimalloc does the same
// to memory left unused for 25 ms, which a transfer under load often is
// between two bursts, and which a daemon is between two requests: a folder
// listing of 10,000 entries was answered in 20 ms against 16 ms with the
// last answer's memory kept. There, freed memory is kept for 2 s.
void keep_freed_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef J8_MIMALLOC_OPTIONS
    if (&mi_option_set != nullptr && !std::getenv("MIMALLOC_DECOMMIT_DELAY") &&
        !std::getenv("MIMALLOC_ALLOW_DECOMMIT"))
      mi_option_set(mi_option_decommit_delay, 2000);
#endif
    if (std::getenv("GLIBC_TUNABLES") || std::getenv("MALLOC_TRIM_THRESHOLD_") ||
        std::getenv("MALLOC_MMAP_THRESHOLD_"))
      return;
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
  });
}

#ifdef J8_MIMALLOC_OPTIONS
namespace {
bool have_mimalloc() { return &mi_collect != nullptr && &mi_option_get != nullptr && &mi_option_set != nullptr; }
// Freed memory is decommitted only after the delay keep_freed_memory set,
// and only when the heap's thread next allocates or frees. The delay is
// process-wide: the first of those that need it gone lifts it, the last
// puts it back. Read once, before any of them.
std::atomic<int> delay_lifted{0};
long kept_delay() {
  static const long delay = mi_option_get(mi_option_decommit_delay);
  return delay;
}
void lift_decommit_delay() {
  kept_delay();
  if (delay_lifted.fetch_add(1) == 0) mi_option_set(mi_option_decommit_delay, 0);
}
void restore_decommit_delay() {
  if (delay_lifted.fetch_sub(1) == 1) mi_option_set(mi_option_decommit_delay, kept_delay());
}
}  // namespace
#endif

PromptFreeing::PromptFreeing() {
#ifdef J8_MIMALLOC_OPTIONS
  if (have_mimalloc()) lift_decommit_delay();
#endif
}

PromptFreeing::~PromptFreeing() {
#ifdef J8_MIMALLOC_OPTIONS
  if (have_mimalloc()) restore_decommit_delay();
#endif
}

void give_back_free_memory() {
#ifdef J8_MIMALLOC_OPTIONS
  if (have_mimalloc()) {
    // A thread that waits after this (a parked helper) would keep what it
    // freed for the delay: without it for this one collection, it goes now.
    lift_decommit_delay();
    mi_collect(true);
    restore_decommit_delay();
    return;
  }
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator holds the memory; glibc's trim, whose arenas
  // it does not use, was seen waiting forever on their lock there.
#else
  ::malloc_trim(0);
#endif
}

void give_back_program_pages() {
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) -> int {
        // The program itself has no name; the kernel's own objects (the
        // vDSO) are no files.
        const char* name = info->dlpi_name;
        if (name && name[0] != '\0' && name[0] != '/') return 0;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          // Whole pages inside the segment only: a page shared with a
          // written segment stays.
          std::uintptr_t from = info->dlpi_addr + ph.p_vaddr, to = from + ph.p_memsz;
          from = (from + page - 1) & ~(page - 1);
          to &= ~(page - 1);
          if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
        return 0;
      },
      nullptr);
}

}  // namespace j8::async
