// The live link: one WebSocket to the coordination service at /v1/ws, run on
// a thread of its own. It adopts rosters, keeps the peer table, the waiting
// devices and this device's status, verifies peers' signed candidates and
// signals, and reports through a queue of events. The owner takes events
// with next_event, sends commands from any thread, and stops the link by
// dropping the handle. Lock order: the link's lock, then the client's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/device.hpp"
#include "base/device_records/roster.hpp"
#include "remote/net/z8uze/client.hpp"

namespace j8::z8uze::mesh {

using device_records::Candidate;
using device_records::Device;

inline constexpr std::size_t kReportQueueLimit = 1000;
inline constexpr std::chrono::milliseconds kReadWait{400};
inline constexpr std::chrono::seconds kPingEvery{20};
inline constexpr std::chrono::milliseconds kFirstBackoff{500};
inline constexpr std::chrono::seconds kMaxBackoff{20};
inline constexpr std::chrono::seconds kForbiddenPause{5};
inline constexpr std::int64_t kSignalWindowMs = 300000;

enum class EventKind {
  Connected,
  Disconnected,
  PeersChanged,
  PendingDevice,
  RootPinned,
  Revoked,
  CandidatesChanged,
  Signal,
  Passkey,
  Log,
};

struct MeshEvent {
  EventKind kind;
  std::optional<Device> device;  // PendingDevice
  std::string text;              // RootPinned: root; CandidatesChanged, Signal: peer id; Passkey: type; Log: text
  boost::json::value value;      // Signal: body; Passkey: the message
};

struct MeshPeer {
  Device device;
  std::vector<Candidate> cands;
  std::int64_t cands_ts = 0;
  bool online = false;
};

struct MeshState {
  std::vector<Device> pending;
  std::string status;
  std::deque<MeshEvent> events;
  std::map<std::string, MeshPeer> peers;
  std::map<std::string, std::int64_t> last_signal;
  bool connected = false;
};

struct MeshShared {
  std::mutex mu;
  std::condition_variable changed;
  MeshState state;
  std::atomic<bool> stop{false};

  // The oldest event, waiting at most `timeout`.
  std::optional<MeshEvent> next_event(std::chrono::milliseconds timeout);
  // Appends a report; more than 1000 queued drops the oldest.
  void push_event(MeshEvent event);
};

struct MeshCommand {
  enum class Kind { Signal, Candidates } kind;
  std::string to;
  boost::json::value body;
  std::vector<Candidate> candidates;
};

// The unbounded command channel; the sending end may be copied freely.
class CommandChannel {
 public:
  void send(MeshCommand command);
  std::vector<MeshCommand> take_all();

 private:
  std::mutex mu_;
  std::deque<MeshCommand> queue_;
};

class MeshHandle {
 public:
  MeshHandle(std::shared_ptr<CommandChannel> commands, std::shared_ptr<MeshShared> shared, std::thread thread);
  MeshHandle(MeshHandle&&) = default;
  ~MeshHandle();
  // Sets the stop flag and waits for the link thread.
  void stop();

  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<MeshShared> shared;

 private:
  std::thread thread_;
};

MeshHandle start(std::shared_ptr<Client> client, bool allow_email_pin);
void run(std::shared_ptr<Client> client, bool allow_email_pin, std::shared_ptr<MeshShared> shared,
         std::shared_ptr<CommandChannel> commands);

// Handles one text message from the service (exposed for tests).
void handle_message(Client& client, bool allow_email_pin, MeshShared& shared, const std::string& text);
void apply_roster(Client& client, bool allow_email_pin, MeshShared& shared, const device_records::DeviceList& list);
std::vector<Device> pending_requests(const std::vector<Device>& devices);
// The live link's address for a server URL: "http" becomes "ws", then /v1/ws.
std::string ws_url(const std::string& server);

}  // namespace j8::z8uze::mesh
