#include "stream-host-svc/host_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/json/writer.hpp"
#include "base/text/unicode.hpp"
#include "platform/tcp_owner.hpp"
#include "stream-host-svc/service.hpp"

namespace j8::streamhost {
namespace {

// The listening socket on addr:port: nothing when there is none, else
// whether the host holds it (a process that shares it with another holds it
// too; what it accepts is checked per connection below).
std::optional<bool> listener_is_hosts(std::uint32_t addr, std::uint16_t port, pid_t host_pid) {
  try {
    auto owner = platform::tcp_socket_owner({addr, port}, {0, 0});
    if (!owner) return std::nullopt;
    return platform::process_holds_socket_inode(host_pid, owner->inode);
  } catch (...) {
    return false;
  }
}

// What one connection's verification needs and what it found.
struct PinCheck {
  const std::vector<std::uint8_t>* pinned;
  pid_t host_pid;
  std::uint16_t port;
  int fd = -1;  // the connection's socket (curl's own BIO hides it from OpenSSL)
};

int note_socket(void* arg, curl_socket_t fd, curlsocktype) {
  static_cast<PinCheck*>(arg)->fd = fd;
  return CURL_SOCKOPT_OK;
}

// Replaces the whole chain verification: the server's certificate must be
// the pinned one byte for byte (no roots, no name), and the server end of
// this very connection must belong to the host process, so a listener that
// took the port after the checks never gets a request.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<PinCheck*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) return 0;
  int len = i2d_X509(cert, nullptr);
  if (len <= 0 || static_cast<std::size_t>(len) != check->pinned->size()) return 0;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  auto* p = der.data();
  i2d_X509(cert, &p);
  if (der != *check->pinned) return 0;
  int fd = check->fd;
  sockaddr_in local{};
  socklen_t n = sizeof local;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) return 0;
  try {
    auto owner = platform::tcp_socket_owner({0x7f000001, check->port}, {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)});
    if (!owner || owner->inode == 0) return 0;
    if (!platform::process_holds_socket_inode(check->host_pid, owner->inode)) return 0;
  } catch (...) {
    return 0;
  }
  return 1;
}

CURLcode set_ssl_ctx(CURL*, void* ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ctx), verify_pinned, arg);
  return CURLE_OK;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // One byte past the relay's limit is enough to know it is too large.
  if (body->size() <= 2'000'000) body->append(data, std::min(size * count, 2'000'001 - body->size()));
  return size * count;
}

std::string base64(std::string_view in) {
  static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

bool host_listens_alone(std::uint16_t port, pid_t host_pid) {
  auto any = listener_is_hosts(0, port, host_pid);
  if (any && !*any) return false;
  return listener_is_hosts(0x7f000001, port, host_pid).value_or(false);
}

HostWebClient::HostWebClient(std::uint16_t port, std::vector<std::uint8_t> pinned_der, pid_t host_pid)
    : port_(port), base_url_("https://127.0.0.1:" + std::to_string(port)), pinned_(std::move(pinned_der)), host_pid_(host_pid) {}

std::optional<HostAnswer> HostWebClient::get(std::string_view path) const { return send(false, path, nullptr, true); }
std::optional<HostAnswer> HostWebClient::post(std::string_view path, const boost::json::value* body) const {
  return send(true, path, body, true);
}
std::optional<HostAnswer> HostWebClient::probe() const { return send(false, "/api/clients/list", nullptr, false); }

std::optional<HostAnswer> HostWebClient::send(bool post, std::string_view path, const boost::json::value* body, bool credentials) const {
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  PinCheck check{&pinned_, host_pid_, port_};
  std::string url = base_url_ + std::string(path), answer, payload, auth;
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 40L);
  // Every request on a connection of its own, verified anew: no reuse and
  // no TLS session resumption, which would skip the verification.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // No system roots: the verification above trusts the pinned bytes alone
  // (and loading the roots would cost more than the whole request).
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, set_ssl_ctx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &check);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, note_socket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &check);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (credentials) {
    auth = "Authorization: Basic " + base64("j8admin:" + password_);
    headers = curl_slist_append(headers, auth.c_str());
  }
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (body) {
      payload = json::write_compact(*body);
      headers = curl_slist_append(headers, "Content-Type: application/json");
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  auto rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  std::fill(auth.begin(), auth.end(), '\0');
  if (rc != CURLE_OK) return std::nullopt;
  return HostAnswer{static_cast<unsigned>(status), std::move(answer)};
}

std::variant<HostWebClient, std::string> host_api_client(pid_t host_pid, const std::filesystem::path& data) {
  for (const auto& p : {data, data / "admin.pw", data / "sunshine.conf"})
    if (auto f = check_admin_only(p, AccessRule::AdminOnly)) return *f;
  std::ifstream conf_in(data / "sunshine.conf", std::ios::binary);
  std::string conf((std::istreambuf_iterator<char>(conf_in)), {});
  auto port = host_web_port(conf);
  if (!host_listens_alone(port, host_pid))
    return fmt::format("127.0.0.1:{} is not listened on by the host (pid {}) alone; not sending credentials", port, host_pid);
  auto cert_path = data / "credentials" / "cacert.pem";
  if (auto f = check_admin_only(cert_path, AccessRule::AdminOnly)) return *f;
  std::ifstream cert_in(cert_path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(cert_in)), {});
  auto der = pem_certificate_der(pem);
  if (!der) return std::string("credentials/cacert.pem is not a certificate");
  const unsigned char* p = der->data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (!cert) return std::string("host certificate unusable: not a DER certificate");
  X509_free(cert);
  HostWebClient client(port, std::move(*der), host_pid);
  // The probe's verification already compares the certificate; a failed
  // one cannot tell a silent host from a wrong certificate.
  if (!client.probe()) return std::string("the host's web API does not answer, or its certificate is not the pinned host certificate");
  std::ifstream pw_in(data / "admin.pw", std::ios::binary);
  std::string pw((std::istreambuf_iterator<char>(pw_in)), {});
  client.set_password(std::string(text::trim_white_space(pw)));
  std::fill(pw.begin(), pw.end(), '\0');
  return client;
}

}  // namespace j8::streamhost
