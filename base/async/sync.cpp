#include "base/async/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <new>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace j8::async {
namespace detail {

namespace {

using boost::system::error_code;

// A move-only void(error_code, bool fork) callable. The coroutine's resumption fits
// in place; only a larger handler goes to the heap.
class Resume {
 public:
  Resume() = default;
  template <class H>
  explicit Resume(H&& h) {
    using M = Model<std::decay_t<H>>;
    if constexpr (sizeof(M) <= kInline && alignof(M) <= alignof(std::max_align_t)) {
      p_ = new (buf_) M(std::forward<H>(h));
    } else {
      p_ = new M(std::forward<H>(h));
    }
  }
  Resume(Resume&& o) noexcept { take(o); }
  Resume& operator=(Resume&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  ~Resume() { reset(); }
  explicit operator bool() const { return p_ != nullptr; }
  void operator()(error_code ec, bool fork) { p_->call(ec, fork); }

 private:
  static constexpr std::size_t kInline = 128;
  struct Base {
    virtual ~Base() = default;
    virtual void call(error_code ec, bool fork) = 0;
    // Moves itself into `to` (in place) and destroys itself.
    virtual Base* relocate(void* to) noexcept = 0;
  };
  template <class H>
  struct Model : Base {
    explicit Model(H&& h) : h(std::move(h)) {}
    void call(error_code ec, bool fork) override { std::move(h)(ec, fork); }
    Base* relocate(void* to) noexcept override {
      Base* moved = new (to) Model(std::move(h));
      this->~Model();
      return moved;
    }
    H h;
  };
  bool inline_held() const { return p_ == reinterpret_cast<const Base*>(buf_); }
  void take(Resume& o) noexcept {
    if (!o.p_) return;
    if (o.inline_held()) {
      p_ = o.p_->relocate(buf_);
    } else {
      p_ = o.p_;
    }
    o.p_ = nullptr;
  }
  void reset() noexcept {
    if (!p_) return;
    if (inline_held()) {
      p_->~Base();
    } else {
      delete p_;
    }
    p_ = nullptr;
  }
  Base* p_ = nullptr;
  alignas(std::max_align_t) unsigned char buf_[kInline];
};

class ParkedRegistry;

}  // namespace

// One parked coroutine. Completion and parking may happen in either order;
// whichever comes second resumes the coroutine.
struct Waiter {
  std::mutex mu;
  bool completed = false;
  error_code result;
  Resume resume;  // the coroutine's handler, wrapped to defer onto its executor
  ParkedRegistry* registry = nullptr;
  std::weak_ptr<WaitListImpl> list;
  // While parked: its place in the registry's shard (guarded by the
  // shard's lock), and the registry's reference to it.
  Waiter* parked_prev = nullptr;
  Waiter* parked_next = nullptr;
  std::shared_ptr<Waiter> parked_self;

  // False when it had already completed (woken or cancelled).
  bool complete(error_code ec);
};

struct WaitListImpl {
  WakeMutex mu;
  // A list, which holds no memory while empty (a deque allocates two blocks
  // when made): most lists, such as an event's, never get a waiter.
  std::list<std::shared_ptr<Waiter>> queue;
};

namespace {

// Resumptions held back while this thread holds a WakeMutex.
struct HeldBack {
  Resume resume;
  error_code ec;
  std::shared_ptr<Waiter> keep;  // out of its registry; alive until resumed
  bool fork;
};
thread_local int wake_locks_held = 0;
thread_local int forking_wakes = 0;
thread_local std::vector<HeldBack> held_back;

// The room of the last list resumed, kept for the next.
thread_local std::vector<HeldBack> held_back_spare;

void resume_held_back() {
  while (!held_back.empty()) {
    // A resumption may hold back more (its teardown wakes others): those go
    // to a fresh list, resumed by the loop's next round.
    std::vector<HeldBack> batch = std::move(held_back_spare);
    batch.clear();
    batch.swap(held_back);
    for (auto& h : batch) h.resume(h.ec, h.fork);
    batch.clear();
    held_back_spare = std::move(batch);
  }
}

}  // namespace

namespace {

// Holds the parked waiters of one execution context, so that destroying the
// context (runtime shutdown) also destroys the coroutines parked on our
// primitives instead of leaving handlers that point into a dead context.
class ParkedRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedRegistry;
  static inline boost::asio::execution_context::id id;

  explicit ParkedRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  void add(std::shared_ptr<Waiter> w) {
    Shard& s = shard_of(w.get());
    std::lock_guard lock(s.mu);
    Waiter* raw = w.get();
    raw->parked_self = std::move(w);
    raw->parked_prev = nullptr;
    raw->parked_next = s.head;
    if (s.head) s.head->parked_prev = raw;
    s.head = raw;
  }
  std::shared_ptr<Waiter> remove(Waiter* w) {
    Shard& s = shard_of(w);
    std::lock_guard lock(s.mu);
    if (!w->parked_self) return nullptr;
    unlink(s, w);
    return std::move(w->parked_self);
  }

 private:
  // Every request parks and unparks here: shards keep the workers from
  // queueing on one lock.
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    Waiter* head = nullptr;
  };
  Shard& shard_of(const Waiter* w) {
    return shards_[(reinterpret_cast<std::uintptr_t>(w) >> 6) % kShards];
  }
  static void unlink(Shard& s, Waiter* w) {
    if (w->parked_prev) {
      w->parked_prev->parked_next = w->parked_next;
    } else {
      s.head = w->parked_next;
    }
    if (w->parked_next) w->parked_next->parked_prev = w->parked_prev;
    w->parked_prev = w->parked_next = nullptr;
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> parked;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      while (Waiter* w = s.head) {
        unlink(s, w);
        parked.push_back(std::move(w->parked_self));
      }
    }
    for (auto& w : parked) {
      Resume r;
      {
        std::lock_guard lock(w->mu);
        w->completed = true;
        w->registry = nullptr;
        r = std::move(w->resume);
      }
      // Destroying the handler destroys the coroutine frames.
    }
  }

  Shard shards_[kShards];
};

}  // namespace

bool Waiter::complete(error_code ec) {
  Resume r;
  ParkedRegistry* reg = nullptr;
  {
    std::lock_guard lock(mu);
    if (completed) return false;
    completed = true;
    result = ec;
    if (!resume) return true;  // not parked yet; wait() resumes itself
    r = std::move(resume);
    reg = std::exchange(registry, nullptr);
  }
  std::shared_ptr<Waiter> keep = reg ? reg->remove(this) : nullptr;
  const bool fork = forking_wakes > 0;
  if (wake_locks_held > 0) {
    held_back.push_back(HeldBack{std::move(r), ec, std::move(keep), fork});
    return true;
  }
  r(ec, fork);
  return true;
}

}  // namespace detail

void lock_spinning(std::mutex& m) noexcept {
  // About a microsecond of trying: a lock held longer than that is slept on.
  for (int i = 0; i < 64; ++i) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  m.lock();
}

ForkWakes::ForkWakes() { ++detail::forking_wakes; }
ForkWakes::~ForkWakes() { --detail::forking_wakes; }

void WakeMutex::lock() {
  lock_spinning(m_);
  ++detail::wake_locks_held;
}

void WakeMutex::unlock() {
  m_.unlock();
  if (--detail::wake_locks_held == 0 && !detail::held_back.empty()) detail::resume_held_back();
}

namespace detail {

WaitList::WaitList() : impl_(std::make_shared<WaitListImpl>()) {}

WaitList::~WaitList() {
  std::lock_guard lock(impl_->mu);
  // Completed in place: the resumptions wait for the lock's release. Even
  // an empty deque to move them to would allocate.
  while (!impl_->queue.empty()) {
    auto w = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    w->complete(boost::asio::error::operation_aborted);
  }
}

WakeMutex& WaitList::mutex() const { return impl_->mu; }

WaitList::Ticket WaitList::enqueue() {
  auto w = std::make_shared<Waiter>();
  w->list = impl_;
  impl_->queue.push_back(w);
  return w;
}

bool WaitList::wake_one() {
  while (!impl_->queue.empty()) {
    auto w = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    if (w->complete({})) return true;
  }
  return false;
}

void WaitList::wake_all() {
  // In place, with mutex() held as wake_one is: moving the queue out, even
  // an empty one, allocates.
  while (!impl_->queue.empty()) {
    auto w = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    w->complete({});
  }
}

namespace {

void cancel_waiter(const std::weak_ptr<Waiter>& weak) {
  auto w = weak.lock();
  if (!w) return;
  auto list = w->list.lock();
  if (list) {
    std::lock_guard lock(list->mu);
    auto it = std::find(list->queue.begin(), list->queue.end(), w);
    if (it == list->queue.end()) return;  // already woken
    list->queue.erase(it);
  }
  w->complete(boost::asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<void> WaitList::wait(Ticket ticket) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [&ticket](auto handler) {
        std::shared_ptr<Waiter> w = std::move(ticket);
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Deferred, not posted: a waker on a worker thread runs the woken
        // task itself once its own handler returns, instead of waking
        // another thread for it (several thread hand-offs per record on
        // the connect data path). From outside the workers it is a post,
        // and so is a wake under ForkWakes.
        Resume r([handler = std::move(handler), ex](error_code ec, bool fork) mutable {
          auto go = [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); };
          if (fork) {
            asio::post(ex, std::move(go));
          } else {
            asio::defer(ex, std::move(go));
          }
        });
        auto& ctx = asio::query(ex, asio::execution::context);
        auto& reg = asio::use_service<ParkedRegistry>(ctx);
        {
          std::unique_lock lock(w->mu);
          if (w->completed) {
            error_code ec = w->result;
            lock.unlock();
            r(ec, false);
            return;
          }
          w->resume = std::move(r);
          w->registry = &reg;
          reg.add(w);
        }
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
            cancel_waiter(weak);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace detail

// ---- Mutex ----

asio::awaitable<void> Mutex::lock() {
  detail::WaitList::Ticket ticket;
  {
    std::lock_guard lock(waiters_.mutex());
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    ticket = waiters_.enqueue();
  }
  // Woken means ownership was handed over by unlock().
  co_await detail::WaitList::wait(std::move(ticket));
}

bool Mutex::try_lock() {
  std::lock_guard lock(waiters_.mutex());
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() {
  std::lock_guard lock(waiters_.mutex());
  if (!waiters_.wake_one()) locked_ = false;
}

asio::awaitable<Mutex::Guard> Mutex::scoped_lock() {
  co_await lock();
  co_return Guard(this);
}

// ---- Event ----

void Event::set() {
  std::lock_guard lock(waiters_.mutex());
  set_ = true;
  waiters_.wake_all();
}

bool Event::is_set() const {
  std::lock_guard lock(waiters_.mutex());
  return set_;
}

asio::awaitable<void> Event::wait() {
  detail::WaitList::Ticket ticket;
  {
    std::lock_guard lock(waiters_.mutex());
    if (set_) co_return;
    ticket = waiters_.enqueue();
  }
  co_await detail::WaitList::wait(std::move(ticket));
}

}  // namespace j8::async
