// A tailnet made for a test: a network namespace with this node's tailnet
// address on tn0 and the other "tailnet" addresses on its veth peer tn1, and
// a fake `tailscale` that answers `ip -4`, `whois --json` and
// `status --json` from canned JSON. Needs root and iproute2.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"

namespace j8::e2e {

constexpr std::string_view kTailnetIp = "100.64.0.1";
constexpr std::string_view kTailnetPort = "7313";

// Canned answers: 100.64.0.1 is this node, 100.64.0.2 a device of the same
// owner, 100.64.0.3 a device of someone else; any other address is unknown.
extern const std::string_view kFakeTailscale;
// The same with the laptop's path given as status members (a direct
// "CurAddr" above, or "Relay" for a laptop reached only through a relay).
std::string fake_tailscale(std::string_view laptop_path);

// A fake `tailscale` for a test whose device desk-b is reached at
// 127.0.0.1 (this machine is desk-a; both of owner 7, desk-b direct).
inline constexpr std::string_view kLoopbackDeskBTailscale = R"sh(case "$1" in
ip) echo 127.0.0.1 ;;
status) cat <<'J'
{"BackendState":"Running",
 "Self":{"HostName":"desk-a","DNSName":"desk-a.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"UserID":7,"Online":true},
 "Peer":{"b":{"HostName":"desk-b","DNSName":"desk-b.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"UserID":7,"Online":true,"CurAddr":"10.0.0.2:41641"}}}
J
;;
*) exit 0 ;;
esac)sh";

// The namespace, deleted by the destructor.
class Namespace {
 public:
  explicit Namespace(std::string name);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Empty when the namespace is ready.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  std::vector<std::string> in_ns(std::vector<std::string> cmd) const;
  j8::process::CaptureResult exec(std::vector<std::string> cmd) const;

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
};

// Makes `a` and `b` two computers of one home network: their tailnet links
// go, and a veth pair joins them, "home0" in `a` with `a_cidr` and "home1"
// in `b` with `b_cidr`. Empty when done, else why not.
std::string join_home_network(const Namespace& a, const Namespace& b, std::string_view a_cidr,
                              std::string_view b_cidr);

// Why a test cannot have a namespace here (not root, no iproute2), or empty.
std::string namespace_unavailable();

}  // namespace j8::e2e
