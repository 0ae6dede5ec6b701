// The host's web API over HTTPS on 127.0.0.1, with the host's certificate
// pinned inside every connection's TLS verification and the connection's
// server end checked to belong to the host process before anything, the
// password above all, is sent on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "stream-host-svc/policy.hpp"

namespace j8::streamhost {

class HostWebClient {
 public:
  HostWebClient(std::uint16_t port, std::vector<std::uint8_t> pinned_der, pid_t host_pid);
  const std::string& base_url() const { return base_url_; }
  // Nothing when no answer came (no connection, TLS refused, time limit).
  std::optional<HostAnswer> get(std::string_view path) const;
  std::optional<HostAnswer> post(std::string_view path, const boost::json::value* body) const;
  // Without credentials; for the probe.
  std::optional<HostAnswer> probe() const;
  void set_password(std::string password) { password_ = std::move(password); }

 private:
  std::optional<HostAnswer> send(bool post, std::string_view path, const boost::json::value* body, bool credentials) const;
  std::uint16_t port_;
  std::string base_url_;
  std::vector<std::uint8_t> pinned_;
  pid_t host_pid_;
  std::string password_;  // secret: only ever in the Authorization header
};

// The checks of the host's files, process, listener and certificate, then
// the client with the password; or the failure sentence.
std::variant<HostWebClient, std::string> host_api_client(pid_t host_pid, const std::filesystem::path& data);

// Whether 127.0.0.1:port is listened on by `host_pid` and 0.0.0.0:port by
// nobody else.
bool host_listens_alone(std::uint16_t port, pid_t host_pid);

}  // namespace j8::streamhost
