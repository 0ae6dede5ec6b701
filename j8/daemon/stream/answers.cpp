// The pure readers of what the stream host service and the kernel's socket
// tables give the daemon; kept apart so that the fuzz build links them alone.
#include <charconv>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "j8/daemon/stream/broker_client.hpp"
#include "j8/daemon/stream/host.hpp"
#include "stream-host-svc/policy.hpp"

namespace j8::daemon::stream {

std::uint16_t answer_status(const boost::json::value& answer) {
  const auto* o = answer.if_object();
  const auto* s = o ? o->if_contains("status") : nullptr;
  if (!s) return 502;
  std::int64_t v = -1;
  if (s->is_int64()) v = s->get_int64();
  if (s->is_uint64()) v = s->get_uint64() > 599 ? -1 : static_cast<std::int64_t>(s->get_uint64());
  if (v < 100 || v > 599) return 502;
  return static_cast<std::uint16_t>(v);
}

std::string socket_lines_of(std::string_view table, bool udp, const std::function<bool(std::uint64_t inode, std::uint32_t uid)>& owned) {
  std::string out;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, txrx, tr, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> txrx >> tr >> retr >> uid >> timeout >> inode)) continue;
    if (st != (udp ? "07" : "0A")) continue;
    auto colon = local.find(':');
    if (colon != 8) continue;
    std::uint32_t raw = 0, port = 0, owner = 0;
    std::uint64_t ino = 0;
    if (std::from_chars(local.data(), local.data() + 8, raw, 16).ec != std::errc() ||
        std::from_chars(local.data() + 9, local.data() + local.size(), port, 16).ec != std::errc() ||
        std::from_chars(inode.data(), inode.data() + inode.size(), ino).ec != std::errc() ||
        std::from_chars(uid.data(), uid.data() + uid.size(), owner).ec != std::errc())
      continue;
    if (!owned(ino, owner)) continue;
    // The table prints the address as the host's u32 of network-order bytes.
    Ipv4 a = (raw & 0xFF) << 24 | ((raw >> 8) & 0xFF) << 16 | ((raw >> 16) & 0xFF) << 8 | (raw >> 24);
    out += fmt::format("{} {} 0 0 {}:{} 0.0.0.0:*\n", udp ? "udp" : "tcp", udp ? "UNCONN" : "LISTEN",
                       streamhost::format_ipv4(a), port);
  }
  return out;
}

}  // namespace j8::daemon::stream
