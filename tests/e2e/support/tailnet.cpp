/*
 * Supplies tests with a tailnet by building a shell script that answers in place of tailscale and
 * by running ip commands that set up a network namespace. Failures come back as text, and an empty
 * text means success. A namespace whose setup failed still exists as an object, so error() has to
 * be checked before commands are run through it. Two ready namespaces can then be linked directly,
 * which gives up their tailnet links.
 */
#include "tests/e2e/support/tailnet.hpp"

#include <unistd.h>

#include <tuple>

#include "tests/e2e/support/daemon.hpp"

namespace j8::e2e {

namespace stdfs = std::filesystem;

std::string fake_tailscale(std::string_view laptop_path) {
  return std::string(R"sh(#!/bin/sh
node() {
  printf '{"Node":{"Name":"%s.tail.ts.net.","ComputedName":"%s","StableID":"%s"},' "$1" "$1" "$2"
  printf '"UserProfile":{"ID":%s,"LoginName":"%s"}}\n' "$3" "$4"
}
case "$1" in
ip) echo 100.64.0.1 ;;
whois)
  case "$3" in
  100.64.0.1) node pc nSELF 7 me@example.com ;;
  100.64.0.2) node laptop nLAPTOP 7 me@example.com ;;
  100.64.0.3) node stranger nEVE 9 eve@example.com ;;
  *) echo "no match for IP:port" >&2; exit 1 ;;
  esac ;;
status) cat <<'J'
{"BackendState":"Running",
 "Self":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true},
 "Peer":{"l":{"HostName":"laptop","DNSName":"laptop.tail.ts.net.","TailscaleIPs":["100.64.0.2"],"Online":true,)sh") + std::string(laptop_path) + R"sh(}}}
J
;;
*) exit 0 ;;
esac
)sh";
}

const std::string kFakeTailscaleText = fake_tailscale(R"("CurAddr":"10.0.0.2:41641")");
// A view into the string above, so it must stay defined after it.
const std::string_view kFakeTailscale = kFakeTailscaleText;

Namespace::Namespace(std::string name) : name_(std::move(name)) {
  run({"ip", "netns", "del", name_});  // left over from a run that was killed
  auto r = run({"ip", "netns", "add", name_});
  if (!r.status.success()) {
    error_ = "ip netns add: " + r.err;
    return;
  }
  // Set before the links are made, so the destructor also removes a namespace whose setup stops
  // halfway.
  created_ = true;
  // The order matters: the veth pair must exist before its ends get addresses. The first element
  // names its type so that the list's type can be deduced.
  for (std::vector<std::string> cmd : {
           std::vector<std::string>{"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "tn0", "type", "veth", "peer", "name", "tn1"},
           {"ip", "link", "set", "tn0", "up"},
           {"ip", "link", "set", "tn1", "up"},
           {"ip", "addr", "add", std::string(kTailnetIp) + "/32", "dev", "tn0"},
           {"ip", "addr", "add", "100.64.0.2/32", "dev", "tn1"},
           {"ip", "addr", "add", "100.64.0.3/32", "dev", "tn1"},
           {"ip", "addr", "add", "100.64.0.4/32", "dev", "tn1"},
           {"ip", "addr", "add", "10.9.0.1/24", "dev", "tn1"},
           {"ip", "addr", "add", "10.9.1.1/16", "dev", "tn1", "label", "tn1:5"},
       }) {
    auto c = exec(cmd);
    if (!c.status.success()) {
      // Names the step by two words of the command, such as "link add: " and what ip printed.
      error_ = cmd[1] + " " + cmd[2] + ": " + c.err;
      return;
    }
  }
}

Namespace::~Namespace() {
  // Processes still inside would keep the namespace alive without its name, so they should be
  // stopped first.
  if (created_) run({"ip", "netns", "del", name_});
}

// Only builds the command, {"curl"} becoming {"ip", "netns", "exec", name, "curl"}, for callers
// that start it themselves.
std::vector<std::string> Namespace::in_ns(std::vector<std::string> cmd) const {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", name_});
  return cmd;
}

j8::process::CaptureResult Namespace::exec(std::vector<std::string> cmd) const { return run(in_ns(std::move(cmd))); }

std::string join_home_network(const Namespace& a, const Namespace& b, std::string_view a_cidr,
                              std::string_view b_cidr) {
  // Deleting one end of a veth pair removes the other, so tn1 and its addresses go too.
  for (const Namespace* n : {&a, &b}) n->exec({"ip", "link", "del", "tn0"});
  // The second end is created straight inside b, so no later move is needed.
  auto made = run({"ip", "-n", a.name(), "link", "add", "home0", "type", "veth", "peer", "name", "home1", "netns",
                   b.name()});
  if (!made.status.success()) return "ip link add: " + made.err;
  for (auto [n, dev, cidr] : {std::tuple{&a, "home0", a_cidr}, std::tuple{&b, "home1", b_cidr}}) {
    for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "addr", "add", std::string(cidr), "dev", dev},
                                         {"ip", "link", "set", dev, "up"}}) {
      auto c = n->exec(cmd);
      if (!c.status.success()) return cmd[1] + " " + cmd[2] + ": " + c.err;
    }
  }
  return {};
}

std::string namespace_unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!run({"ip", "-V"}).status.success()) return "no ip program (iproute2)";
  return {};
}

}  // namespace j8::e2e
