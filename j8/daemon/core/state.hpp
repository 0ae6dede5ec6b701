// The daemon's one shared state, built once at start and never replaced.
// Immutable members are read without locks; every mutable member guards
// itself. Everything that serves requests holds a shared reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/road/ip.hpp"
#include "j8/daemon/road/road_state.hpp"
#include "j8/daemon/agents/peer_device.hpp"
#include "j8/daemon/files/permits.hpp"
#include "j8/daemon/http/route_table.hpp"

namespace j8::daemon::audit {
class AuditLog;
}
namespace j8::protect {
class ProtectedPaths;
}
namespace j8::daemon::security {
using protect::ProtectedPaths;
class PolicyStore;
class ApproverKeys;
class TransferGrants;
class ResumeGrants;
class Presence;
struct StateIntegrity;
}
namespace j8::daemon::approvals {
class KillSwitch;
class ApprovalQueue;
class CallerBindings;
}
namespace j8::daemon::files {
struct FilesServices;
}
namespace j8::daemon::joins {
class JoinTable;
class JoinedStore;
}
namespace j8::daemon::connect {
class ConnectService;
}
namespace j8::daemon::agents {
class ProviderRegistry;
class AgentManager;
class AgentAccounts;
class AgentSettings;
}
namespace j8::daemon::usage {
class UsageTracker;
}
namespace j8::daemon::sessions {
struct SessionServices;
}

namespace j8::daemon::imports {
class ImportService;
}
namespace j8::voice {
class Speakers;
}
namespace j8::daemon::voice_host {
class VoiceService;
}
namespace j8::daemon::screen {
struct ScreenServices;
class ComputerHelper;
}
namespace j8::daemon::clipboard {
struct ClipboardServices;
}
namespace j8::daemon::machine {
struct MachineServices;
}
namespace j8::daemon::stream {
struct StreamServices;
}
namespace j8::daemon::core {
class TailnetLookup;
}

namespace j8::daemon::state {

// The road's part (identity, network, audit, the guard's steps) is the
// base; the constructor hands the guard its steps over the members below
// (they hold `this`: never copied).
struct DaemonState : RoadState {
  DaemonState();
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  std::chrono::steady_clock::time_point started_at;

  // security
  std::shared_ptr<security::PolicyStore> policy;
  std::function<bool()> kill_switch_engaged = [] { return false; };
  // The security stores the daemon run opens; absent in states built for
  // tests of the gates alone.
  std::shared_ptr<const security::StateIntegrity> integrity;
  std::shared_ptr<approvals::KillSwitch> kill_switch;
  std::shared_ptr<security::ApproverKeys> approvers;
  std::shared_ptr<approvals::ApprovalQueue> approval_queue;
  std::shared_ptr<approvals::CallerBindings> caller_ids;
  std::shared_ptr<security::TransferGrants> grants;
  std::shared_ptr<security::ResumeGrants> resume_grants;
  std::shared_ptr<security::Presence> presence;
  // Joins in memory and the record of computers that joined (joined.json).
  std::shared_ptr<joins::JoinTable> joins;
  std::shared_ptr<joins::JoinedStore> joined;
  // The places other devices may never read or write; absent in states
  // built for tests of the gates alone.
  std::shared_ptr<const security::ProtectedPaths> protected_paths;

  // services
  // The files API's services and shared state (uploads, claims, digests);
  // absent in states built for tests of the gates alone.
  std::shared_ptr<files::FilesServices> files_api;
  // The connect layer (dial endpoint, account shim, roster); absent in
  // states built for tests of the gates alone.
  std::shared_ptr<connect::ConnectService> connect;
  // The agent programs found on this machine; absent in states built for
  // tests of the gates alone.
  std::shared_ptr<agents::ProviderRegistry> providers;
  // The headless agent runs; absent in states built for tests of the gates
  // alone.
  std::shared_ptr<agents::AgentManager> agents;
  // The agent accounts (accounts.json, keys in the OS keystore) and the
  // agent settings switch; absent in states built for tests of the gates
  // alone.
  std::shared_ptr<agents::AgentAccounts> accounts;
  std::shared_ptr<agents::AgentSettings> agent_settings;
  // Reaches the person's other devices (an account share); handed in by
  // the command that starts the daemon.
  agents::PeerDevices peer_devices;
  // The usage tracker (usage.sqlite, usage.json); absent in states built
  // for tests of the gates alone.
  std::shared_ptr<usage::UsageTracker> usage;
  // The conversation import (import.json, import/index.sqlite); absent in
  // states built for tests of the gates alone.
  std::shared_ptr<imports::ImportService> imports;
  // The agent chats: the session runtime and what its routes reach; absent
  // in states built for tests of the gates alone.
  std::shared_ptr<sessions::SessionServices> sessions;
  // The voice sessions' speaker streams, stopped at shutdown; absent in
  // states built for tests of the gates alone.
  std::shared_ptr<voice::Speakers> speakers;
  // The voice sessions and their routes' service; absent in states built
  // for tests of the gates alone.
  std::shared_ptr<voice_host::VoiceService> voice;
  // The clipboard, clipboard sync, the capture store and recording; absent
  // in states built for tests of the gates alone.
  std::shared_ptr<clipboard::ClipboardServices> clipboard;
  // Stay-awake and Wake-on-LAN; absent in states built for tests of the
  // gates alone.
  std::shared_ptr<machine::MachineServices> machine;
  // Streaming host control (the stream host service's broker); absent in
  // states built for tests of the gates alone.
  std::shared_ptr<stream::StreamServices> stream;
  // Commands and terminals running at once (32 and 8); a slot is held for
  // the length of one, and a request that finds none free is refused.
  const std::shared_ptr<files::Permits> run_slots = std::make_shared<files::Permits>(32);
  const std::shared_ptr<files::Permits> terminal_slots = std::make_shared<files::Permits>(8);
  bool has_computer_helper = false;
  // What the daemon ends before its process goes (agents' records, the
  // import worker, the hold on sleep): run once, when the server stops or
  // before a restart that installs an update.
  void set_shutdown_hook(std::function<void()> hook) {
    std::lock_guard lock(shutdown_mutex_);
    shutdown_hook_ = std::move(hook);
  }
  void run_shutdown_hook() {
    std::function<void()> hook;
    {
      std::lock_guard lock(shutdown_mutex_);
      hook = std::exchange(shutdown_hook_, nullptr);
    }
    if (hook) hook();
  }
  std::mutex shutdown_mutex_;
  std::function<void()> shutdown_hook_;
  // The screen routes' services (the captures folder's store); absent in
  // states built for tests of the gates alone.
  std::shared_ptr<const screen::ScreenServices> screen;
  // The computer-use state (the helper supervisor when a helper program was
  // found at start); absent in states built for tests of the gates alone.
  std::shared_ptr<screen::ComputerHelper> computer;

  // The state for the network decision's outcome; the port is read now.
  static std::shared_ptr<DaemonState> create(std::string owner_login, std::int64_t owner_id, std::string node_name,
                                             std::optional<Ipv4> tailnet_address,
                                             std::shared_ptr<audit::AuditLog> audit,
                                             std::shared_ptr<security::PolicyStore> policy,
                                             std::shared_ptr<core::TailnetLookup> tailnet);

  // The tailnet IPv4 text, else "connect:" and the lower-cased node name.
  std::string self_host() const;
  // The node name lower-cased: this device's name to agents, accounts and
  // usage records.
  std::string device_name() const;
};

}  // namespace j8::daemon::state
