/*
 * Keeps a live WebSocket link to the coordination server on one background thread, and with it a
 * shared picture of peers, pending devices and events. start() launches run(), which connects with
 * growing pauses, sends queued commands, pings, and passes each received text to handle_message.
 * That updates MeshShared under its mutex and queues events for other threads to take with
 * next_event. Commands travel the other way through CommandChannel and wait there while the link
 * is down. Peers come from the roster that the client adopts, and signals and candidates count
 * only with the sender's valid signature.
 */
#include "remote/net/z8uze/mesh.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "remote/net/z8uze/client_detail.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/ws_connection.hpp"

namespace j8::z8uze::mesh {

namespace {

// The handshake's own limit, so that a silent server cannot hold the link.
constexpr std::chrono::seconds kHandshakeLimit{30};

MeshEvent event(EventKind kind, std::string text = {}) { return MeshEvent{kind, std::nullopt, std::move(text), {}}; }

// Under the lock: appends a state-change event and wakes the waiters.
void append_locked(MeshShared& s, MeshEvent e) {
  // push_event takes the lock itself, so code that already holds it has to queue events through
  // here.
  s.state.events.push_back(std::move(e));
  s.changed.notify_all();
}

std::string str_or_empty(const boost::json::value& v, std::string_view key) {
  return detail::string_member(v, key).value_or("");
}

// A missing or malformed list reads as empty. The signature is then checked against an empty list,
// so a garbled message is normally dropped there.
std::vector<Candidate> read_candidates(const boost::json::value& msg) {
  const auto* obj = msg.if_object();
  if (!obj) return {};
  auto it = obj->find("cands");
  if (it == obj->end()) return {};
  try {
    return json::from_value<std::vector<Candidate>>(it->value());
  } catch (const std::exception&) {
    return {};
  }
}

std::string account_or_empty(const Client& c) { return c.account_id().value_or(""); }

void accept_signal(Client& client, MeshShared& shared, const boost::json::value& msg) {
  auto from = str_or_empty(msg, "from");
  auto ts = detail::i64_member(msg, "ts");
  auto body = str_or_empty(msg, "body");
  auto sig = str_or_empty(msg, "sig");
  auto now = static_cast<std::int64_t>(now_ms());
  // The timestamp comes from the message and may be any 64-bit value; in 64 bits the subtraction
  // could overflow.
  __int128 diff = static_cast<__int128>(now) - ts;
  // The signed text names this device as the recipient, so a signal meant for another device does
  // not verify. It covers the body as the raw string, which is why parsing waits until afterwards.
  if (diff > kSignalWindowMs || diff < -kSignalWindowMs ||
      !verify_ed25519_b64(from, sig, signal_text(account_or_empty(client), from, client.device_id(), ts, body))) {
    shared.push_event(event(EventKind::Log, "dropped unsigned/stale signal"));
    return;
  }
  boost::system::error_code ec;
  auto parsed = boost::json::parse(body, ec);
  if (ec) return;
  std::lock_guard lock(shared.mu);
  auto& st = shared.state;
  // A valid signature is not enough; the sender must also be in the current roster.
  if (!st.peers.contains(from)) return;
  auto last = st.last_signal.find(from);
  // Stops replays inside the time window: a timestamp has to be greater than the last one accepted
  // from this sender, and an equal one is dropped too.
  if (last != st.last_signal.end() && last->second >= ts) return;
  st.last_signal[from] = ts;
  append_locked(shared, MeshEvent{EventKind::Signal, std::nullopt, from, std::move(parsed)});
}

void accept_candidates(Client& client, MeshShared& shared, const boost::json::value& msg) {
  auto from = str_or_empty(msg, "from");
  auto ts = detail::i64_member(msg, "ts");
  auto sig = str_or_empty(msg, "sig");
  auto cands = read_candidates(msg);
  if (!verify_ed25519_b64(from, sig, candidates_text(account_or_empty(client), from, ts, cands))) {
    shared.push_event(event(EventKind::Log, "dropped candidates with bad signature from " + from.substr(0, 8)));
    return;
  }
  std::lock_guard lock(shared.mu);
  auto it = shared.state.peers.find(from);
  // Candidates have no age window, only an order: a strictly newer list replaces the stored one,
  // so a replayed message cannot bring back old entries.
  if (it == shared.state.peers.end() || it->second.cands_ts >= ts) return;
  it->second.cands = std::move(cands);
  it->second.cands_ts = ts;
  append_locked(shared, event(EventKind::CandidatesChanged, from));
}

void accept_pending(MeshShared& shared, const boost::json::value& msg) {
  // The pointer is not tested because handle_message passes on objects only.
  const auto* obj = msg.if_object();
  auto it = obj->find("device");
  if (it == obj->end()) return;
  Device d;
  try {
    d = device_records::read_device(it->value());
  } catch (const std::exception&) {
    return;
  }
  if (!valid_device_name(d.name)) {
    shared.push_event(event(EventKind::Log, "dropped pending device with an invalid (control/bidi) name"));
    return;
  }
  std::lock_guard lock(shared.mu);
  auto& pending = shared.state.pending;
  // A device already listed is not added twice, but its event still goes out.
  bool known = std::any_of(pending.begin(), pending.end(), [&](const Device& p) { return p.id == d.id; });
  if (!known) pending.push_back(d);
  append_locked(shared, MeshEvent{EventKind::PendingDevice, std::move(d), {}, {}});
}

// The request runs without the shared lock, so readers of the state are not held up by the
// network. On failure the current peers stay as they are.
void refetch(Client& client, bool allow_email_pin, MeshShared& shared) {
  device_records::DeviceList list;
  try {
    auto answer = client.authed_request("GET", "/v1/devices");
    try {
      list = device_records::read_device_list(answer);
    } catch (const std::exception& e) {
      // Turned into a NetError so that the outer handler logs an unreadable answer the same way as
      // a failed request.
      throw NetError::json(e.what());
    }
  } catch (const NetError& e) {
    shared.push_event(event(EventKind::Log, std::string("refetch failed: ") + e.what()));
    return;
  }
  apply_roster(client, allow_email_pin, shared, list);
}

void hello_or_approved(Client& client, bool allow_email_pin, MeshShared& shared, const boost::json::value& msg,
                       bool approved_message) {
  std::string status = approved_message ? "approved" : str_or_empty(msg, "status");
  const auto* obj = msg.if_object();
  auto devices = obj->find("devices");
  // Only an approved status with a device list goes through the roster check. Otherwise the bare
  // status is stored and the peers stay unchanged.
  if (status == "approved" && devices != obj->end() && devices->value().is_array()) {
    device_records::DeviceList list;
    try {
      list = device_records::read_device_list(msg);
    } catch (const std::exception&) {
      return;
    }
    apply_roster(client, allow_email_pin, shared, list);
    return;
  }
  std::lock_guard lock(shared.mu);
  shared.state.status = status;
  // Wakes the waiters without queuing an event, so a thread in next_event finds the queue empty
  // and goes on waiting.
  shared.changed.notify_all();
}

void send_candidates(Client& client, WsConnection& ws, const std::vector<Candidate>& list) {
  auto keys = client.device_keys();
  auto ts = static_cast<std::int64_t>(now_ms());
  // The receiver rebuilds this text from the message with the same function, so the timestamp and
  // list sent below must be the ones signed here.
  auto sig = keys.sign_b64(candidates_text(account_or_empty(client), keys.device_id(), ts, list));
  boost::json::object msg;
  msg["t"] = "candidates";
  msg["cands"] = json::to_value(list);
  msg["ts"] = ts;
  msg["sig"] = sig;
  ws.send_text(json::write_compact(msg));
}

void send_signal(Client& client, WsConnection& ws, const std::string& to, const boost::json::value& body) {
  auto keys = client.device_keys();
  // Serialised once, then both signed and sent as a string. Sending it as nested JSON could change
  // the bytes on the way and break the signature.
  auto text = json::write_compact(body);
  auto ts = static_cast<std::int64_t>(now_ms());
  auto sig = keys.sign_b64(signal_text(account_or_empty(client), keys.device_id(), to, ts, text));
  boost::json::object msg;
  msg["t"] = "signal";
  msg["to"] = to;
  msg["ts"] = ts;
  msg["body"] = text;
  msg["sig"] = sig;
  ws.send_text(json::write_compact(msg));
}

}  // namespace

std::optional<MeshEvent> MeshShared::next_event(std::chrono::milliseconds timeout) {
  // Fixed once, so wake-ups that bring no event do not prolong the wait. With a zero timeout the
  // call returns a queued event or nothing at once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu);
  while (true) {
    if (!state.events.empty()) {
      MeshEvent e = std::move(state.events.front());
      state.events.pop_front();
      return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    changed.wait_until(lock, deadline);
  }
}

// Past kReportQueueLimit the oldest events go first, so a slow reader loses old news rather than
// the latest.
void MeshShared::push_event(MeshEvent e) {
  std::lock_guard lock(mu);
  state.events.push_back(std::move(e));
  while (state.events.size() > kReportQueueLimit) state.events.pop_front();
  changed.notify_all();
}

void CommandChannel::send(MeshCommand command) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(command));
}

// Empties the queue in one step under the lock, so that the sends happen without it and callers of
// send() do not wait for the network.
std::vector<MeshCommand> CommandChannel::take_all() {
  std::lock_guard lock(mu_);
  std::vector<MeshCommand> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

MeshHandle::MeshHandle(std::shared_ptr<CommandChannel> c, std::shared_ptr<MeshShared> s, std::thread t)
    : commands(std::move(c)), shared(std::move(s)), thread_(std::move(t)) {}

MeshHandle::~MeshHandle() { stop(); }

// The flag has to be set before the join, or run() would not end. The thread looks at it only
// between steps, so this can block for a pause or a connection attempt. A second call finds
// nothing to join.
void MeshHandle::stop() {
  if (shared) shared->stop = true;
  if (thread_.joinable()) thread_.join();
}

MeshHandle start(std::shared_ptr<Client> client, bool allow_email_pin) {
  auto shared = std::make_shared<MeshShared>();
  auto commands = std::make_shared<CommandChannel>();
  // The thread holds its own shared pointers, so the client and the state outlive whichever side
  // ends first. An exception leaving a thread function would end the program, hence the catch.
  std::thread t([client, allow_email_pin, shared, commands] {
    try {
      run(client, allow_email_pin, shared, commands);
    } catch (const std::exception& e) {
      shared->push_event(event(EventKind::Log, std::string("live link stopped: ") + e.what()));
    }
  });
  return MeshHandle(commands, shared, std::move(t));
}

std::string ws_url(const std::string& server) {
  std::string url = server;
  if (auto pos = url.find("http"); pos != std::string::npos) url.replace(pos, 4, "ws");
  return url + "/v1/ws";
}

std::vector<Device> pending_requests(const std::vector<Device>& devices) {
  std::vector<Device> out;
  for (const auto& d : devices) {
    // The same name rule as in accept_pending, so an invalid name does not come in through the
    // roster either.
    if (d.status == "pending" && valid_device_name(d.name)) out.push_back(d);
  }
  return out;
}

void apply_roster(Client& client, bool allow_email_pin, MeshShared& shared, const device_records::DeviceList& list) {
  const auto own = client.device_id();
  // Read before adopt_roster, which may pin the root; afterwards a first pinning could no longer
  // be told from an old one.
  const bool had_root = client.pinned_root().has_value();
  VerifiedRoster roster;
  try {
    roster = client.adopt_roster(list, allow_email_pin);
  } catch (const NetError& e) {
    // A rejected list changes nothing: the earlier peers and status stay in place.
    shared.push_event(event(EventKind::Log, std::string("peer list rejected: ") + e.what()));
    return;
  }
  if (!had_root) shared.push_event(event(EventKind::RootPinned, roster.root));
  std::lock_guard lock(shared.mu);
  auto account = account_or_empty(client);
  // The peers are rebuilt from the roster, so devices missing from it vanish. last_signal is left
  // alone, and replay protection carries over.
  auto old = std::move(shared.state.peers);
  shared.state.peers.clear();
  for (const auto& d : roster.devices) {
    if (d.id == own) continue;
    MeshPeer p{d, {}, 0, d.online};
    // The listed candidates must be signed by the device itself. If they are not, the peer is
    // still added, with no candidates and timestamp 0.
    if (d.candidates_ts && d.candidates_sig &&
        verify_ed25519_b64(d.id, *d.candidates_sig, candidates_text(account, d.id, *d.candidates_ts, d.candidates))) {
      p.cands = d.candidates;
      p.cands_ts = *d.candidates_ts;
    }
    // A live message may have been newer than the list: a stored timestamp of 200 wins over a
    // listed 150.
    if (auto o = old.find(d.id); o != old.end() && o->second.cands_ts > p.cands_ts) {
      p.cands = o->second.cands;
      p.cands_ts = o->second.cands_ts;
    }
    shared.state.peers[d.id] = std::move(p);
  }
  shared.state.pending = pending_requests(roster.list.devices);
  shared.state.status = "approved";
  append_locked(shared, event(EventKind::PeersChanged));
}

void handle_message(Client& client, bool allow_email_pin, MeshShared& shared, const std::string& text) {
  if (text == "pong") return;
  boost::system::error_code ec;
  auto msg = boost::json::parse(text, ec);
  if (ec || !msg.is_object()) return;
  auto t = detail::string_member(msg, "t");
  if (!t) return;
  if (*t == "hello") {
    hello_or_approved(client, allow_email_pin, shared, msg, false);
  } else if (*t == "approved") {
    hello_or_approved(client, allow_email_pin, shared, msg, true);
  } else if (*t == "error") {
    shared.push_event(event(EventKind::Log, detail::string_member(msg, "error").value_or("server error")));
  } else if (*t == "online" || *t == "offline") {
    auto id = str_or_empty(msg, "id");
    std::lock_guard lock(shared.mu);
    // An unknown id changes no peer, yet PeersChanged is still queued.
    if (auto it = shared.state.peers.find(id); it != shared.state.peers.end()) it->second.online = *t == "online";
    append_locked(shared, event(EventKind::PeersChanged));
  } else if (*t == "revoked") {
    shared.push_event(event(EventKind::Revoked));
  } else if (*t == "signal") {
    accept_signal(client, shared, msg);
  } else if (*t == "candidates") {
    accept_candidates(client, shared, msg);
  } else if (*t == "device_pending") {
    accept_pending(shared, msg);
  } else if (*t == "device_approved" || *t == "device_revoked" || *t == "wg_rotated") {
    // These messages serve only as a trigger. Their content is not used; the device list is
    // fetched again and checked.
    refetch(client, allow_email_pin, shared);
  } else if (*t == "passkey_added" || *t == "passkey_removed") {
    shared.push_event(MeshEvent{EventKind::Passkey, std::nullopt, *t, msg});
  }
}

void run(std::shared_ptr<Client> client, bool allow_email_pin, std::shared_ptr<MeshShared> shared,
         std::shared_ptr<CommandChannel> commands) {
  // Outlives the single connection, so that the latest candidates can be sent again after a
  // reconnect.
  std::optional<std::vector<Candidate>> remembered;
  while (true) {
    std::chrono::milliseconds backoff = kFirstBackoff;
    std::unique_ptr<WsConnection> ws;
    while (!ws) {
      if (shared->stop) return;
      try {
        auto [server, headers] = client->ws_request();
        ws = WsConnection::open(ws_url(server), headers, kHandshakeLimit);
      } catch (const std::exception& e) {
        shared->push_event(event(EventKind::Log, std::string("connect: ") + e.what()));
        auto* net = dynamic_cast<const NetError*>(&e);
        // A 403 answer waits kForbiddenPause on top of the normal backoff, which doubles after
        // each failure up to kMaxBackoff and starts over for each new connection.
        if (net && net->is_server(403)) std::this_thread::sleep_for(kForbiddenPause);
        std::this_thread::sleep_for(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        if (shared->stop) return;
      }
    }
    {
      std::lock_guard lock(shared->mu);
      shared->state.connected = true;
      append_locked(*shared, event(EventKind::Connected));
    }
    if (remembered) {
      try {
        send_candidates(*client, *ws, *remembered);
      } catch (const NetError&) {
      }
    }
    auto last_ping = std::chrono::steady_clock::now();
    bool ended = false;
    while (!shared->stop && !ended) {
      for (auto& c : commands->take_all()) {
        try {
          if (c.kind == MeshCommand::Kind::Candidates) {
            // Stored before sending, so the list survives a failed send and goes out with the next
            // connection. A failed signal is not kept.
            remembered = c.candidates;
            send_candidates(*client, *ws, c.candidates);
          } else {
            send_signal(*client, *ws, c.to, c.body);
          }
        } catch (const std::exception&) {
          // A failed send leaves the connection up.
        }
      }
      if (std::chrono::steady_clock::now() - last_ping > kPingEvery) {
        try {
          ws->send_text("ping");
          // Moved on only after a successful send; a failed ping ends this connection and leads to
          // a reconnect.
          last_ping = std::chrono::steady_clock::now();
        } catch (const NetError&) {
          ended = true;
          break;
        }
      }
      std::string text;
      // The bounded wait lets the loop get back to the stop flag, the queued commands and the ping
      // even when the server is silent.
      switch (ws->read(kReadWait, text)) {
        case WsConnection::ReadStatus::text:
          try {
            handle_message(*client, allow_email_pin, *shared, text);
          } catch (const std::exception& e) {
            // One message that cannot be handled is logged and the link stays up.
            shared->push_event(event(EventKind::Log, std::string("message handling failed: ") + e.what()));
          }
          break;
        case WsConnection::ReadStatus::closed: ended = true; break;
        default: break;
      }
    }
    // Leaving the loop without ended means that stop was requested, so the link is closed and the
    // thread finishes. Otherwise the loss is reported and the outer loop connects again.
    if (!ended) {
      ws->close();
      return;
    }
    {
      std::lock_guard lock(shared->mu);
      shared->state.connected = false;
      append_locked(*shared, event(EventKind::Disconnected));
    }
    ws.reset();
  }
}

}  // namespace j8::z8uze::mesh
