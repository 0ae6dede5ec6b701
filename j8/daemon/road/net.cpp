/*
 * Finds out which account is behind a connection and what kind of path leads to it. One lookup
 * asks Tailscale and keeps its answers for a few seconds, shared between concurrent requests; the
 * other knows a single identity and answers for loopback addresses alone. The owner of a
 * connection from this machine is found separately, from the two socket addresses: first by a
 * quick check on the calling thread, then by a full check on the blocking pool.
 */
#include "j8/daemon/road/net.hpp"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/security/identity.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::daemon::core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWhoisFresh = std::chrono::seconds(5);
constexpr auto kStatusFresh = std::chrono::seconds(3);
constexpr auto kWarmRecent = std::chrono::seconds(10);

using device_records::Status;
using device_records::Whois;
using platform::TailnetConnection;

// An empty class equals neither value, so a path that could not be classified does not count as
// relayed and is not warmed.
bool relayed(PathClass c) { return c == TailnetConnection::relay || c == TailnetConnection::unknown; }

class TailscaleLookup final : public TailnetLookup {
 public:
  TailscaleLookup(std::optional<Ipv4> self_address, std::optional<Whois> self)
      : self_address_(self_address), self_(std::move(self)) {}

  // This node's own address is this node: no program is started per
  // request for it (the account behind such a connection is still checked).
  const Whois* known_whois(const IpAddress& address) const override {
    // The comparison is exact: the IPv4-mapped IPv6 form of the own address does not match here
    // and goes through the normal lookup.
    if (self_ && self_address_ && address == IpAddress::from_v4(*self_address_)) return &*self_;
    return nullptr;
  }

  boost::asio::awaitable<Whois> whois(IpAddress address) override {
    if (const Whois* known = known_whois(address)) co_return *known;
    const std::string key = address.text();
    // Each round ends in a fresh cached answer, in this request doing the asking, or in a wait for
    // the one that asks.
    for (;;) {
      std::shared_ptr<Asking> asking;
      bool first = false;
      {
        std::lock_guard lock(mu_);
        auto it = whois_.find(key);
        if (it != whois_.end() && Clock::now() - it->second.first < kWhoisFresh) co_return it->second.second;
        // Creates an empty slot if nobody is asking; whoever finds it empty becomes the asker. The
        // cache check and this claim share one lock, so two requests cannot both become first for
        // the same address.
        auto& slot = asking_[key];
        if (!slot) {
          slot = std::make_shared<Asking>();
          first = true;
        }
        asking = slot;
      }
      if (first) co_return co_await ask_whois(key, asking);
      // Requests that arrive together ask Tailscale once; when the request
      // that asked went away before the answer, the next one asks again.
      co_await asking->done.wait();
      if (asking->answer) co_return *asking->answer;
      // A failure reaches those already waiting but is not cached, so a later request asks anew.
      // With neither answer nor failure, the loop starts over.
      if (asking->failure) std::rethrow_exception(asking->failure);
    }
  }

  boost::asio::awaitable<PathClass> classify_path(IpAddress address) override {
    std::optional<Status> cached;
    {
      std::lock_guard lock(mu_);
      if (status_ && Clock::now() - status_->first < kStatusFresh) cached = status_->second;
    }
    if (!cached) {
      try {
        // mu_ is not held during this wait, so callers that miss the cache together each read the
        // status, and the last one to finish leaves its result.
        cached = co_await platform::tailscale_status();
      } catch (const std::exception& e) {
        log::warn("j8::daemon::net", "could not read tailscale status for path classification: {}", e.what());
        co_return std::nullopt;
      }
      std::lock_guard lock(mu_);
      status_.emplace(Clock::now(), *cached);
    }
    co_return platform::connection_to(*cached, address.text());
  }

  boost::asio::awaitable<PathClass> classify_path_warm(IpAddress address) override {
    PathClass c = co_await classify_path(address);
    if (!relayed(c)) co_return c;
    std::shared_ptr<Warm> entry;
    {
      std::lock_guard lock(mu_);
      auto& e = warm_[address.text()];
      if (!e) e = std::make_shared<Warm>();
      entry = e;
    }
    // Admits one caller per address at a time. Those queued behind a warm-up read the time it left
    // once they get in, and so skip their own.
    auto guard = co_await entry->mu.scoped_lock();
    bool recent = entry->last && Clock::now() - *entry->last < kWarmRecent;
    // Asked again because the path may have become direct while this caller waited for its turn.
    c = co_await classify_path(address);
    if (relayed(c)) {
      if (!recent) co_await platform::warm_tailnet_path(address.text(), std::chrono::seconds(30));
      PathClass again = co_await classify_path(address);
      // An empty second reading does not replace the class already known.
      if (again) c = again;
    }
    // A caller that skipped the warm-up and still sees a relayed or unclassified path leaves the
    // time alone, so retries cannot stretch the window. After a warm-up stamped at 0 s, calls at 4
    // s and 8 s change nothing, and one at 10 s warms again.
    if (!(recent && (relayed(c) || !c))) entry->last = Clock::now();
    co_return c;
  }

 private:
  // A whois under way, which later askers of the same address wait for.
  struct Asking {
    async::Event done;
    std::optional<Whois> answer;
    std::exception_ptr failure;  // neither: abandoned by the one who asked
  };

  boost::asio::awaitable<Whois> ask_whois(std::string key, std::shared_ptr<Asking> asking) {
    // The destructor runs on return, on an exception and when the coroutine is destroyed while
    // suspended, so waiters are woken in every case. The slot is erased before the event is set;
    // in the other order a woken waiter could find the finished slot again.
    struct Done {
      TailscaleLookup& self;
      const std::string& key;
      Asking& asking;
      ~Done() {
        {
          std::lock_guard lock(self.mu_);
          self.asking_.erase(key);
        }
        asking.done.set();
      }
    } done{*this, key, *asking};
    try {
      Whois w = co_await platform::tailscale_whois(key);
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      // Expired entries are dropped on each successful lookup, which keeps the map from growing
      // with every address ever seen.
      std::erase_if(whois_, [&](const auto& kv) { return now - kv.second.first >= kWhoisFresh; });
      whois_[key] = {now, w};
      // Set before the event fires, since waiters read it from here as soon as they wake.
      asking->answer = w;
    } catch (const platform::TailscaleError&) {
      asking->failure = std::current_exception();
      throw;
    }
    co_return *asking->answer;
  }

  struct Warm {
    // An async mutex, because it stays held across the status reads and the warm-up; it also
    // guards the time below.
    async::Mutex mu;
    std::optional<Clock::time_point> last;
  };

  const std::optional<Ipv4> self_address_;
  const std::optional<Whois> self_;
  // Guards the maps and the cached status below. It is released before every co_await.
  std::mutex mu_;
  std::map<std::string, std::pair<Clock::time_point, Whois>> whois_;
  std::map<std::string, std::shared_ptr<Asking>> asking_;
  std::optional<std::pair<Clock::time_point, Status>> status_;
  std::map<std::string, std::shared_ptr<Warm>> warm_;
};

// Works from one fixed identity without starting a program; nothing changes after construction, so
// it needs no lock.
class ConnectOnlyLookup final : public TailnetLookup {
 public:
  explicit ConnectOnlyLookup(Whois self) : self_(std::move(self)) {}

  const Whois* known_whois(const IpAddress& address) const override {
    return address.is_loopback() ? &self_ : nullptr;
  }
  boost::asio::awaitable<Whois> whois(IpAddress address) override {
    if (address.is_loopback()) co_return self_;
    // The same error type that a failed Tailscale whois raises, so callers can handle both lookups
    // alike.
    throw platform::TailscaleError(platform::TailscaleErrorKind::Failed,
                         "tailscale whois failed: this daemon only answers loopback addresses (Connect-only mode)");
  }
  boost::asio::awaitable<PathClass> classify_path(IpAddress address) override {
    co_return address.is_loopback() ? PathClass(TailnetConnection::local) : std::nullopt;
  }
  boost::asio::awaitable<PathClass> classify_path_warm(IpAddress address) override {
    co_return address.is_loopback() ? PathClass(TailnetConnection::local) : std::nullopt;
  }

 private:
  Whois self_;
};

// Owns copies of the addresses and a share of the proof table, so the job on the pool thread does
// not depend on the storage of the coroutine that started it.
struct OwnerJob {
  SocketAddress peer, local;
  std::shared_ptr<const security::IdentityProofTable> proofs;
  LocalOwner operator()() const { return connection_owner(peer, local, proofs.get()); }
};

}  // namespace

namespace {

LocalOwner to_local_owner(const security::PeerAccount& a) {
  if (std::holds_alternative<security::PeerSame>(a)) return OwnerSame{};
  if (auto* refused = std::get_if<security::PeerRefused>(&a)) return OwnerOther{refused->text};
  return OwnerUnknown{std::get<security::PeerUnknown>(a).text};
}

// The client's socket: its local end is our peer, its remote end is us.
std::optional<std::pair<platform::Ipv4Endpoint, platform::Ipv4Endpoint>> client_socket(const SocketAddress& peer,
                                                                                       const SocketAddress& local) {
  // Mapped IPv6 addresses count as IPv4 here; if either end is a real IPv6 address there is no
  // result.
  auto p4 = peer.ip.v4_or_mapped();
  auto l4 = local.ip.v4_or_mapped();
  if (!p4 || !l4) return std::nullopt;
  return std::pair{platform::Ipv4Endpoint{p4->value, peer.port}, platform::Ipv4Endpoint{l4->value, local.port}};
}

}  // namespace

std::optional<platform::LocalCaller> local_caller_of(const SocketAddress& peer, const SocketAddress& local) {
  auto client = client_socket(peer, local);
  if (!client) return std::nullopt;
  return platform::LocalCaller{client->first, client->second};
}

// Does the full check on the calling thread; local_owner runs it through OwnerJob on the blocking
// pool.
LocalOwner connection_owner(const SocketAddress& peer, const SocketAddress& local,
                            const security::IdentityProofTable* proofs) {
  auto client = client_socket(peer, local);
  if (!client) return OwnerUnknown{"not an IPv4 connection"};
  return to_local_owner(security::tcp_peer_account_check(client->first, client->second, proofs));
}

boost::asio::awaitable<LocalOwner> TailnetLookup::local_owner(
    SocketAddress peer, SocketAddress local, std::shared_ptr<const security::IdentityProofTable> proofs) {
  // The common answer (this account) comes from one exact question to the
  // kernel, asked here: a burst of new connections then holds no thread of
  // the blocking pool.
  if (auto client = client_socket(peer, local)) {
    // An empty quick answer decides nothing and falls through to the full check, which also gets
    // the proofs.
    if (auto quick = security::tcp_peer_account_quick(client->first, client->second)) {
      co_return to_local_owner(*quick);
    }
  }
  try {
    OwnerJob job{peer, local, std::move(proofs)};
    LocalOwner owner = co_await async::run_blocking(std::move(job));
    co_return owner;
  } catch (const std::exception& e) {
    // A failed job becomes an unknown owner carrying the reason, so the caller gets a result and
    // not an exception.
    co_return OwnerUnknown{fmt::format("lookup failed: {}", e.what())};
  }
}

std::shared_ptr<TailnetLookup> TailnetLookup::new_tailscale(std::optional<Ipv4> self_address,
                                                            std::optional<Whois> self) {
  return std::make_shared<TailscaleLookup>(self_address, std::move(self));
}
std::shared_ptr<TailnetLookup> TailnetLookup::new_connect_only(Whois self) {
  return std::make_shared<ConnectOnlyLookup>(std::move(self));
}

}  // namespace j8::daemon::core
