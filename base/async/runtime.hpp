// The process's asynchronous runtime: worker threads for network and API
// work, the main coroutine driven on the calling thread, a separate blocking
// pool, and background tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace j8::async {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

class BlockingPool;

// The workers share one queue, and each handler queued while a worker is busy
// wakes an idle one: beyond a few workers, a busy stream spends more on those
// wake-ups than the extra cores give back (a session over the home network
// moved 250 MiB/s with 8 workers and 340-390 MiB/s with 4, for less CPU).
// Blocking work has its own pool and is not bound by this.
inline constexpr unsigned kDefaultMaxWorkers = 4;
// The threads of the sessions' own context (see Runtime::session_executor).
// Two let a session's socket and cipher run beside the work they hand to;
// each one more is one more idle thread woken for handlers queued while the
// others are busy (a GET over the home network switched 14,000-35,000 times
// per GiB on the 4 workers, 6,500-13,000 on 2 threads of its own, at the
// same rate).
inline constexpr unsigned kSessionWorkers = 2;

struct RuntimeOptions {
  // 0: one per processor the process may run on, at most kDefaultMaxWorkers.
  unsigned worker_threads = 0;
  std::size_t max_blocking_threads = 512;
  // An idle blocking thread exits after this long.
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

// One per process at a time; Runtime::current() finds it. Construction
// failures throw j8::Error "Failed building the Runtime" with the cause.
// The destructor shuts down: tasks still pending are dropped (their frames
// destroyed), work already running on the blocking pool is waited for.
class Runtime {
 public:
  Runtime();
  explicit Runtime(const RuntimeOptions& options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The worker threads' executor; spawned tasks run here. The first call
  // starts the workers (throws j8::Error "Failed building the Runtime" when
  // none can be started).
  Executor executor() const;
  // The executor of the loops that move a session's bytes (its links,
  // driver and multiplexer): a context of kSessionWorkers threads of its
  // own, started by the first call, so that their hand-overs, queued one
  // after the other, wake at most one idle thread rather than every worker
  // of the runtime in turn. With processors to spare, a thread left without
  // work polls for up to 40 us before it sleeps: a stream at full speed
  // often gives it more within that, and sleeping each time cost a GET over
  // the home network 3,200-7,500 switches per GiB on the dialling side,
  // polling 1,700-2,000.
  Executor session_executor() const;
  // The executor of bulk transfers in a process whose main thread is not
  // the runtime's (the desktop app): a context of one thread of its own,
  // started by the first call. `j8 cp` drives the copy engine on its one
  // main thread; on the shared workers each hand-over between a transfer's
  // streams, file writes and hasher woke another idle worker (a 1 GiB
  // download switched 56,000 times against 10,000, 10-15% slower).
  Executor transfer_executor() const;
  // The executor of a client's sockets whose frames are handed on where they
  // are read (the desktop app's WebSocket sessions to daemons): a context of
  // one thread of its own, started by the first call, that waits in its
  // reactor and runs what completes itself. On the sessions' two threads each
  // frame's hand-over woke the other one to take the reactor (terminal output
  // switched 696 times per MiB there for 14 CPU-ms, 13 times here for 11).
  Executor socket_executor() const;
  // The executor of real-time media loops (voice sessions): one thread of
  // its own, started by the first call, that waits in its reactor and runs
  // what completes itself, so that a frame's timer, datagram or source
  // wakes one thread once (on the workers a completion also wakes another
  // worker to take over the reactor).
  Executor media_executor() const;
  BlockingPool& blocking_pool();

  // Runs `main` on the calling thread until it completes and returns its
  // result or rethrows its failure. Not re-entrant.
  template <class T>
  T block_on(asio::awaitable<T> main);
  void block_on(asio::awaitable<void> main);

  // Idempotent; the destructor calls it.
  void shutdown();

  // The live runtime, or nullptr.
  static Runtime* current();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The live runtime's session_executor(), or `fallback` when none exists.
Executor session_executor_or(const Executor& fallback);
// The live runtime's transfer_executor(), or `fallback` when none exists.
Executor transfer_executor_or(const Executor& fallback);
// The live runtime's socket_executor(), or `fallback` when none exists.
Executor socket_executor_or(const Executor& fallback);

namespace detail {

// A move-only job for the blocking pool.
class Job {
 public:
  Job() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F&& f) : p_(new Model<std::decay_t<F>>(std::forward<F>(f))) {}
  void operator()() { p_->run(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model : Base {
    explicit Model(F&& f) : f(std::move(f)) {}
    explicit Model(const F& f) : f(f) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

// Runs `job` on the blocking pool of the current runtime (or a process-wide
// fallback pool when none exists) and resumes the caller on its executor.
// Exceptions thrown by the job are rethrown here. Not cancellable: the
// caller stays suspended until the job has run.
asio::awaitable<void> run_blocking_erased(Job job);

}  // namespace detail

// Thread pool for blocking work. Grows on demand up to its maximum; idle
// threads exit after the keep-alive. Jobs beyond the maximum wait in FIFO.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  // Drops pending jobs and waits for running ones.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Thread-safe. After shutdown() the job is destroyed without running.
  void submit(detail::Job job);
  // Destroys pending jobs, then waits until running jobs have finished.
  void shutdown();
  std::size_t thread_count() const;
  // Thread-safe; applies to the threads waiting for work now too.
  void set_keep_alive(std::chrono::milliseconds keep_alive);

  struct State;  // shared with the pool's threads, which may outlive *this

 private:
  std::shared_ptr<State> state_;
};

// co_await run_blocking(fn): fn() on the blocking pool; its result or its
// exception comes back to the awaiting coroutine.
namespace detail {
template <class F, class R>
struct StoreResult {
  std::shared_ptr<std::optional<R>> out;
  F fn;
  void operator()() { out->emplace(fn()); }
};
}  // namespace detail

template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named locals rather than temporaries inside co_await: g++ 12 destroys
  // some of those too early.
  if constexpr (std::is_void_v<R>) {
    detail::Job job(std::move(fn));
    co_await detail::run_blocking_erased(std::move(job));
  } else {
    auto out = std::make_shared<std::optional<R>>();
    detail::Job job(detail::StoreResult<F, R>{out, std::move(fn)});
    co_await detail::run_blocking_erased(std::move(job));
    co_return std::move(**out);
  }
}

// Receives failures of detached tasks. The default writes one line to
// standard error. Cancellation (operation_aborted) is not reported.
void set_task_failure_handler(std::function<void(std::exception_ptr)> handler);

// Starts `task` in the background on `ex`; a failure goes to the task
// failure handler.
void spawn(const Executor& ex, asio::awaitable<void> task);
// The same on the current runtime's workers.
void spawn(asio::awaitable<void> task);

// A background task that can be cancelled and joined. Copies share the task.
class TaskHandle {
 public:
  // Asks the task to stop: the wait it is in (or its next one) ends with
  // operation_aborted. Thread-safe; no effect once the task has ended.
  void cancel() const;
  bool done() const;
  // Waits for the end of the task and rethrows its failure (a cancelled
  // task rethrows operation_aborted as boost::system::system_error).
  asio::awaitable<void> join() const;

 private:
  // Starts `task` on `serial`, which runs one handler at a time (a strand).
  static TaskHandle start(const Executor& serial, asio::awaitable<void> task);
  friend TaskHandle spawn_cancellable(const Executor&, asio::awaitable<void>);
  friend asio::awaitable<void> run_on(const Executor&, asio::awaitable<void>);
  friend asio::awaitable<std::exception_ptr> await_child(TaskHandle, std::function<void()>);
  struct State;
  std::shared_ptr<State> state_;
};

TaskHandle spawn_cancellable(const Executor& ex, asio::awaitable<void> task);

// Waits for the end of `child` and returns its failure (nullptr when it
// succeeded). When the caller is cancelled meanwhile, `stop` runs (it must
// make the child end soon; by default the child is cancelled), the wait goes
// on until the child has ended, since the child may use the caller's frame,
// and then the caller's cancellation is rethrown.
asio::awaitable<std::exception_ptr> await_child(TaskHandle child, std::function<void()> stop);
asio::awaitable<std::exception_ptr> await_child(TaskHandle child);

// Runs `task` on `ex` (a strand) and waits for it, rethrowing its failure.
// Cancelling the caller cancels the task and waits for its end before
// rethrowing the cancellation.
asio::awaitable<void> run_on(const Executor& ex, asio::awaitable<void> task);

// Runs the tasks at once, each on a strand of the caller's executor, and
// waits for all of them. The first failure cancels the others and is
// rethrown once all have ended. Cancelling the caller cancels them all and
// rethrows the cancellation once they have ended.
asio::awaitable<void> join_all_first_error(std::vector<asio::awaitable<void>> tasks);

// True for the system_error that cancellation produces.
bool is_cancellation(std::exception_ptr e);

// Makes the process's allocator keep memory freed in bursts for the next
// burst, rather than hand it back to the kernel and fault it in again page
// by page. For a process that serves one burst after another (a daemon, a
// session's transfer); settings given through the environment are left
// alone. Once per process; later calls do nothing.
void keep_freed_memory();

template <class T>
T Runtime::block_on(asio::awaitable<T> main) {
  std::optional<T> out;
  block_on([](asio::awaitable<T> m, std::optional<T>& o) -> asio::awaitable<void> {
    o.emplace(co_await std::move(m));
  }(std::move(main), out));
  return std::move(*out);
}

}  // namespace j8::async
