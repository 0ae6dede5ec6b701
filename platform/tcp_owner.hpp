// The owner of a local TCP socket, from one exact NETLINK_SOCK_DIAG lookup,
// else from the uid column of /proc/net/tcp and /proc/net/tcp6.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace j8::platform {

// An IPv4 endpoint, address and port in host order.
struct Ipv4Endpoint {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};
std::string to_string(const Ipv4Endpoint& e);  // "127.0.0.1:8080"

struct SocketOwner {
  uid_t uid = 0;
  std::uint64_t inode = 0;  // 0 when the socket has no owning file (closing)
};

// The socket whose local end is `local` and remote end is `remote`, an IPv4
// socket or an IPv6 one talking IPv4 (its ends ::ffff:a.b.c.d).
// Nothing: no such socket in the table. Throws j8::Error when neither table
// can be read. Blocking (the text tables are read when netlink is refused).
std::optional<SocketOwner> tcp_socket_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote);

// The same from the kernel's answer to one exact NETLINK_SOCK_DIAG question
// alone; no dump, so its cost does not grow with the number of sockets.
// Throws std::system_error when the kernel refuses the question. Takes a few
// system calls and never waits for the kernel: fit for an event loop.
std::optional<SocketOwner> sock_diag_socket_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote);
// The same, with the kernel's refusal (no descriptor left, say) as nothing
// instead of an exception: for the accept path, which asks once per
// connection and takes any failure as "not known".
std::optional<SocketOwner> sock_diag_socket_owner_or_none(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) noexcept;

// What the kernel's socket table says of one TCP socket.
struct TcpSocketState {
  // The remote end as answered: once a connection is gone, the lookup falls
  // back to the listening socket of the same local end.
  Ipv4Endpoint remote;
  std::uint8_t state = 0;  // TCP_ESTABLISHED, TCP_CLOSE_WAIT, ...
  SocketOwner owner;
};

// One exact NETLINK_SOCK_DIAG lookup of the socket `local` -> `remote`.
// Nothing: no such socket. Throws std::system_error when the table cannot
// be asked. Blocking.
std::optional<TcpSocketState> tcp_socket_state(const Ipv4Endpoint& local, const Ipv4Endpoint& remote);

// The same from the text of /proc/net/tcp or /proc/net/tcp6 alone (pure;
// for the fallback and tests).
std::optional<SocketOwner> find_in_proc_net_tcp(std::string_view table, const Ipv4Endpoint& local,
                                                const Ipv4Endpoint& remote);

// The sockets listening on TCP `port` (any address, IPv4 or IPv6) in the
// text of /proc/net/tcp or /proc/net/tcp6 (pure), and in both tables of
// this machine (blocking; an unreadable table counts as empty).
std::vector<SocketOwner> find_listeners_in_proc_net_tcp(std::string_view table, std::uint16_t port);
std::vector<SocketOwner> tcp_listeners(std::uint16_t port);

// A process holding the socket inode among the processes this account may
// inspect; nothing when none is found. Blocking (walks /proc/*/fd).
std::optional<pid_t> process_of_socket_inode(std::uint64_t inode);
// Whether process `pid` holds the socket inode among its descriptors: one
// process's folder, not all of /proc. Blocking.
bool process_holds_socket_inode(pid_t pid, std::uint64_t inode);

}  // namespace j8::platform
