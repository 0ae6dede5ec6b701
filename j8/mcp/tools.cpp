#include "j8/mcp/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/async/async.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/private_path.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/records/capture_meta.hpp"
#include "base/text/quote.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/device_path.hpp"
#include "j8/client/device_rows.hpp"
#include "j8/client/http.hpp"
#include "j8/client/peer_book.hpp"
#include "j8/client/routing.hpp"
#include "j8/copy/driver.hpp"
#include "j8/copy/requests.hpp"
#include "platform/tailscale.hpp"

namespace j8::mcp {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using client::Limit;
using client::Query;

namespace {

Limit secs(std::uint64_t s) { return std::chrono::duration_cast<Limit>(std::chrono::seconds(s)); }
Limit approval_plus(std::uint64_t s) {
  return std::chrono::duration_cast<Limit>(client::client_approval_wait() + std::chrono::seconds(s));
}

// A refusal names the device as the agent knows it, not the request's URL.
[[noreturn]] void rethrow_named(const McpCall& c, const client::ApiFailure& f) {
  throw client::ApiFailure(c.device, f.code(), f.message(), f.extra(), f.status());
}

asio::awaitable<bj::value> get(const McpCall& c, std::string path, Query q, Limit limit) {
  try {
    co_return co_await c.client.get_json(std::move(path), std::move(q), limit);
  } catch (const client::ApiFailure& f) {
    rethrow_named(c, f);
  }
}

asio::awaitable<bj::value> send(const McpCall& c, std::string method, std::string path, bj::value body, Limit limit) {
  try {
    co_return co_await c.client.send_json(std::move(method), std::move(path), std::move(body), limit);
  } catch (const client::ApiFailure& f) {
    rethrow_named(c, f);
  }
}

// A daemon tool on one GET.
asio::awaitable<ToolResult> get_tool(CallContext& ctx, std::string device, std::string path, Query q, Limit limit) {
  McpCall c = co_await mcp_device_client(ctx, std::move(device));
  co_return value_result(co_await get(c, std::move(path), std::move(q), limit));
}

// A header's text only when every byte is visible ASCII or a tab.
std::optional<std::string> header_text(const client::RawAnswer& a, std::string_view name) {
  auto v = a.header(name);
  if (!v) return std::nullopt;
  for (unsigned char ch : *v)
    if (!(ch == '\t' || (ch >= 0x20 && ch <= 0x7e))) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> header_u32(const client::RawAnswer& a, std::string_view name) {
  auto t = header_text(a, name);
  if (!t) return std::nullopt;
  std::string_view s = *t;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

std::string shortest_float(float f) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, p);
}

bj::object image_item(std::span<const std::uint8_t> bytes, std::string mime) {
  return bj::object{{"type", "image"}, {"data", crypto::base64_encode(bytes)}, {"mimeType", std::move(mime)}};
}
bj::object text_item(std::string text) { return bj::object{{"type", "text"}, {"text", std::move(text)}}; }
ToolResult items_result(bj::array items) { return ToolResult{{"content", std::move(items)}, {"isError", false}}; }

asio::awaitable<client::RawAnswer> raw_get(const McpCall& c, std::string path, Query q, Limit limit,
                                           std::uint64_t answer_limit) {
  copy::Call call;
  call.method = "GET";
  call.path = std::move(path);
  call.query = std::move(q);
  call.limit = limit;
  call.answer_limit = answer_limit;
  try {
    co_return co_await copy::send_call(c.client, std::move(call));
  } catch (const client::ApiFailure& f) {
    rethrow_named(c, f);
  }
}

}  // namespace

// ---- device and display ----

asio::awaitable<ToolResult> devices_tool(CallContext&) {
  std::optional<device_records::Status> status;
  std::string tailnet_failure;
  try {
    status = co_await platform::tailscale_status();
  } catch (const std::exception& e) {
    tailnet_failure = error_chain(e);
  }
  if (status) {
    std::vector<std::string> cold;
    for (const auto& [key, peer] : status->Peer) {
      if (peer.Online && peer.CurAddr.empty() && peer.PeerRelay.empty()) {
        if (auto ip = peer.ipv4()) cold.push_back(*ip);
      }
    }
    if (!cold.empty()) {
      std::vector<asio::awaitable<void>> warms;
      for (auto& ip : cold) {
        warms.push_back([](std::string ip) -> asio::awaitable<void> {
          try {
            co_await platform::warm_tailnet_path(ip, 25s);
          } catch (...) {
          }
        }(ip));
      }
      co_await async::join_all_first_error(std::move(warms));
      try {
        status = co_await platform::tailscale_status();
      } catch (...) {
      }
    }
  }
  std::optional<client::ConnectDevices> list;
  try {
    list = co_await client::fetch_connect_devices(client::dial_port());
  } catch (...) {
  }
  if (!status && !list)
    throw j8::Error(fmt::format("no device list: {}. {}", tailnet_failure,
                                "R8 Aririre is not running on this machine either (it needs `j8 daemon` and an J8 "
                                "account; see `r8 aririre`)"));
  bj::array rows;
  for (const auto& r : client::build_device_rows(status, list)) rows.push_back(client::device_row_json(r));
  bj::array notes;
  if (!status)
    notes.emplace_back(fmt::format("the tailnet is not available ({}); only J8 account devices are listed",
                                   tailnet_failure));
  else if (!list)
    notes.emplace_back("R8 Aririre is not running on this machine, so devices that are not on the tailnet cannot be "
                       "listed");
  co_return value_result(bj::object{{"devices", std::move(rows)}, {"notes", std::move(notes)}});
}

asio::awaitable<ToolResult> info_tool(CallContext& ctx, DeviceParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  bj::value v = co_await get(c, "/v1/info", {}, secs(30));
  try {
    client::remember_peer(c.device, v);
  } catch (...) {
  }
  co_return value_result(v);
}

asio::awaitable<ToolResult> windows_tool(CallContext& ctx, DeviceParams p) {
  co_return co_await get_tool(ctx, p.device, "/v1/windows", {}, secs(45));
}

asio::awaitable<ToolResult> displays_tool(CallContext& ctx, DeviceParams p) {
  co_return co_await get_tool(ctx, p.device, "/v1/displays", {}, secs(45));
}

// ---- screen and input ----

asio::awaitable<ToolResult> screenshot_tool(CallContext& ctx, ScreenshotParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  Query q;
  if (p.scale) q.emplace_back("scale", shortest_float(*p.scale));
  if (p.display) q.emplace_back("display", std::to_string(*p.display));
  if (p.window) q.emplace_back("window", std::to_string(*p.window));
  if (p.format) q.emplace_back("format", *p.format);
  if (p.labeled.value_or(false)) q.emplace_back("labeled", "true");
  auto a = co_await raw_get(c, "/v1/screenshot", std::move(q), secs(60), 256ull << 20);
  auto width = header_u32(a, "x-j8-width");
  auto height = header_u32(a, "x-j8-height");
  std::string mime = header_text(a, "content-type").value_or("image/jpeg");
  std::optional<bj::value> elements;
  if (auto e = header_text(a, "x-j8-elements")) {
    if (auto bytes = crypto::base64_decode(*e)) {
      try {
        elements = json::parse_value(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      } catch (...) {
      }
    }
  }
  bj::array items{image_item(a.body, mime)};
  if (width && height) items.push_back(text_item(fmt::format("{}x{} pixels", *width, *height)));
  if (elements)
    items.push_back(text_item(fmt::format(
        "Numbered elements (screen coordinates; use the number as `element` in the input tool): {}",
        json::write_compact(*elements))));
  co_return items_result(std::move(items));
}

asio::awaitable<ToolResult> ax_tool(CallContext& ctx, AxParams p) {
  Query q;
  if (p.app) q.emplace_back("app", *p.app);
  if (p.window) q.emplace_back("window", std::to_string(*p.window));
  co_return co_await get_tool(ctx, p.device, "/v1/ax", std::move(q), secs(60));
}

asio::awaitable<ToolResult> input_tool(CallContext& ctx, InputParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  bj::object body{{"action", p.action}};
  if (p.x) body["x"] = *p.x;
  if (p.y) body["y"] = *p.y;
  if (p.to_x) body["to_x"] = *p.to_x;
  if (p.to_y) body["to_y"] = *p.to_y;
  if (p.dx) body["dx"] = *p.dx;
  if (p.dy) body["dy"] = *p.dy;
  if (p.text) body["text"] = *p.text;
  if (p.keys) {
    bj::array keys;
    for (auto& k : *p.keys) keys.emplace_back(k);
    body["keys"] = std::move(keys);
  }
  if (p.element) body["element"] = *p.element;
  if (p.window) body["window"] = *p.window;
  if (p.background) body["background"] = *p.background;
  if (p.agent) body["agent"] = *p.agent;
  co_return value_result(co_await send(c, "POST", "/v1/input", std::move(body), approval_plus(60)));
}

asio::awaitable<ToolResult> record_tool(CallContext& ctx, RecordParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  bj::object body{{"seconds", p.seconds}};
  if (p.display) body["display"] = *p.display;
  co_return value_result(
      co_await send(c, "POST", "/v1/record", std::move(body), approval_plus(std::uint64_t{p.seconds} + 90)));
}

std::filesystem::path captures_folder() {
  std::filesystem::path dir;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    dir = std::filesystem::path(x) / "j8-captures";
  } else {
    dir = std::filesystem::temp_directory_path() / fmt::format("j8-captures-{}", ::getuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "creating " + dir.string());
  // Someone else's folder, or a link planted in the shared temporary
  // folder, is refused; ours is narrowed to this account.
  if (auto why = fs::check_private_path(dir)) throw j8::Error(fmt::format("{}: {}", dir.string(), *why));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw j8::Error(fmt::format("{}: it is not a folder", dir.string()));
  if (auto why = fs::restrict_to_this_account(dir, true)) throw j8::Error(fmt::format("{}: {}", dir.string(), *why));
  return dir;
}

namespace {

// A recording streamed to <folder>/<id>.<ext> through an O_EXCL temporary
// name opened relative to the checked folder, then renamed into place.
struct RecordingFile {
  fs::Fd folder;
  fs::Fd file;
  std::string temp_name, final_name;
  std::filesystem::path folder_path;
  std::uint64_t written = 0;

  void open(const std::string& id, std::string_view ext) {
    folder_path = captures_folder();
    folder = fs::Fd(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) throw std::system_error(errno, std::generic_category(), "opening " + folder_path.string());
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
      throw j8::Error(folder_path.string() + " is not private to this account");
    final_name = fmt::format("{}.{}", id, ext);
    std::random_device rd;
    temp_name = fmt::format(".{}.{:08x}.part", final_name, rd());
    file = fs::Fd(::openat(folder.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) throw std::system_error(errno, std::generic_category(), "creating " + temp_name);
  }
  void write(std::span<const std::uint8_t> piece) {
    if (written + piece.size() > records::kMaxCaptureBytes) throw j8::Error("the recording is larger than 2 GiB");
    while (!piece.empty()) {
      ssize_t n = ::write(file.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "writing " + temp_name);
      }
      piece = piece.subspan(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
  }
  std::filesystem::path finish() {
    if (::fsync(file.get()) != 0) throw std::system_error(errno, std::generic_category(), "writing " + temp_name);
    file.reset();
    if (::renameat(folder.get(), temp_name.c_str(), folder.get(), final_name.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "renaming " + temp_name);
    temp_name.clear();
    return folder_path / final_name;
  }
  ~RecordingFile() {
    if (folder.get() >= 0 && !temp_name.empty()) ::unlinkat(folder.get(), temp_name.c_str(), 0);
  }
};

}  // namespace

asio::awaitable<ToolResult> latest_capture_tool(CallContext& ctx, LatestCaptureParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  Query q;
  if (p.kind) q.emplace_back("kind", *p.kind);
  std::string path = "/v1/captures/latest";
  if (!q.empty()) path += "?" + client::form_query(q);
  std::string url = c.client.url(path);

  // Images are kept for the result; a recording goes to its file as it comes.
  constexpr std::uint64_t kImageLimit = 256ull << 20;
  bool head_seen = false, image = false;
  std::string mime, id;
  std::vector<std::uint8_t> bytes;
  std::optional<RecordingFile> file;
  std::optional<std::string> save_failure;

  client::RawRequest r;
  r.method = "GET";
  r.ip = c.client.ip;
  r.port = c.client.port;
  r.target = url.substr(url.find('/', 7));
  r.limit = secs(120);
  r.idle_limit = secs(120);
  r.answer_limit = kImageLimit;  // the size of a refusal's body
  r.body_sink = [&](const client::RawAnswer& head, std::span<const std::uint8_t> piece) -> asio::awaitable<void> {
    if (!head_seen) {
      head_seen = true;
      mime = header_text(head, "content-type").value_or("");
      image = mime.rfind("image/", 0) == 0;
      id = header_text(head, "x-j8-capture-id").value_or("");
      if (!image) {
        if (!records::is_valid_capture_id(id)) {
          save_failure = fmt::format("the device named its capture {}, which is not a capture id",
                                     text::debug_quoted(id));
        } else {
          try {
            file.emplace();
            file->open(id, records::capture_extension(mime));
          } catch (const std::exception& e) {
            file.reset();
            save_failure = error_chain(e);
          }
        }
      }
    }
    if (piece.empty()) co_return;
    if (image) {
      if (bytes.size() + piece.size() > kImageLimit) throw j8::Error("the screenshot is larger than 256 MiB");
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    } else if (file && !save_failure) {
      try {
        file->write(piece);
      } catch (const std::exception& e) {
        save_failure = error_chain(e);
        file.reset();
      }
    }
  };
  client::RawAnswer a;
  try {
    a = co_await client::http_exchange_raw(std::move(r));
  } catch (const client::TransportError& e) {
    throw c.client.explain_error(e);
  }
  if (a.status < 200 || a.status > 299) throw client::api_failure_of(c.device, a.status, a.text());
  std::string description =
      json::write_compact(bj::object{{"id", header_text(a, "x-j8-capture-id").value_or("")},
                                     {"kind", header_text(a, "x-j8-capture-kind").value_or("")},
                                     {"created_at", header_text(a, "x-j8-created").value_or("")}});
  if (image) co_return items_result(bj::array{image_item(bytes, mime), text_item(description)});
  std::filesystem::path saved;
  if (!save_failure && file) {
    try {
      saved = file->finish();
    } catch (const std::exception& e) {
      save_failure = error_chain(e);
    }
  }
  if (save_failure || !file) throw j8::Error("could not save the recording locally: " + save_failure.value_or("no file"));
  co_return text_result(fmt::format("{}\n\nsaved to {}", description, saved.string()), false);
}

// ---- agents ----

namespace {
std::string agent_path(std::string_view id, std::string_view tail = {}) {
  return "/v1/agents/" + client::form_encode(id) + std::string(tail);
}
}  // namespace

asio::awaitable<ToolResult> agent_start_tool(CallContext& ctx, AgentStartParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  bj::object body{{"tool", p.tool}, {"prompt", p.prompt}};
  if (p.cwd) body["cwd"] = *p.cwd;
  if (p.account) body["account"] = *p.account;
  if (p.permission_mode) body["permission_mode"] = *p.permission_mode;
  co_return value_result(co_await send(c, "POST", "/v1/agents", std::move(body), approval_plus(30)));
}

asio::awaitable<ToolResult> agents_list_tool(CallContext& ctx, DeviceParams p) {
  co_return co_await get_tool(ctx, p.device, "/v1/agents", {}, secs(30));
}

asio::awaitable<ToolResult> agent_status_tool(CallContext& ctx, AgentIdParams p) {
  co_return co_await get_tool(ctx, p.device, agent_path(p.id), {}, secs(30));
}

asio::awaitable<ToolResult> agent_message_tool(CallContext& ctx, AgentMessageParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  bj::object body;
  body["prompt"] = p.prompt;
  co_return value_result(co_await send(c, "POST", agent_path(p.id, "/message"), std::move(body), approval_plus(30)));
}

asio::awaitable<ToolResult> agent_stop_tool(CallContext& ctx, AgentIdParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  co_return value_result(co_await send(c, "POST", agent_path(p.id, "/stop"), bj::object{}, approval_plus(30)));
}

asio::awaitable<ToolResult> accounts_list_tool(CallContext& ctx, DeviceParams p) {
  co_return co_await get_tool(ctx, p.device, "/v1/accounts", {}, secs(30));
}

// ---- clipboard, run and safety ----

asio::awaitable<ToolResult> clipboard_get_tool(CallContext& ctx, DeviceParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  bj::value v = co_await get(c, "/v1/clipboard", {}, secs(30));
  if (v.is_object()) {
    const auto& o = v.get_object();
    const auto* kind = o.if_contains("kind");
    const auto* png = o.if_contains("image_png_b64");
    if (kind && kind->is_string() && kind->get_string() == "image" && png && png->is_string())
      co_return items_result(
          bj::array{bj::object{{"type", "image"}, {"data", png->get_string()}, {"mimeType", "image/png"}}});
  }
  co_return value_result(v);
}

asio::awaitable<ToolResult> clipboard_set_tool(CallContext& ctx, ClipboardSetParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  bj::object body;
  if (p.text) body["text"] = *p.text;
  if (p.image_png_b64) body["image_png_b64"] = *p.image_png_b64;
  co_return value_result(co_await send(c, "PUT", "/v1/clipboard", std::move(body), approval_plus(30)));
}

asio::awaitable<ToolResult> run_tool(CallContext& ctx, RunParams p) {
  McpCall c = co_await mcp_device_client(ctx, p.device);
  std::map<std::string, std::string> env;
  if (p.env) env = *p.env;
  try {
    co_return value_result(co_await c.client.run(p.cmd, p.args, p.cwd, p.timeout_s, std::move(env)));
  } catch (const client::ApiFailure& f) {
    rethrow_named(c, f);
  }
}

asio::awaitable<ToolResult> kill_switch_tool(CallContext& ctx, KillSwitchParams p) {
  if (!p.engaged)
    throw j8::Error(fmt::format("releasing the kill switch is a decision for a person: run `j8 kill --off` on {} "
                                "(agents can only engage it)",
                                p.device));
  McpCall c = co_await mcp_device_client(ctx, p.device);
  bj::object body;
  body["engaged"] = true;
  co_return value_result(co_await send(c, "POST", "/v1/kill", std::move(body), secs(15)));
}

asio::awaitable<ToolResult> approvals_tool(CallContext& ctx, ApprovalsParams p) {
  co_return co_await get_tool(ctx, p.device, "/v1/approvals", {}, secs(30));
}

// ---- files ----

namespace {

copy::CopySettings tuning(const CallContext& ctx, std::optional<std::uint32_t> streams) {
  copy::CopySettings s = copy::transfer_tuning_from_env();
  if (streams) s.streams = copy::clamp_streams(*streams);
  s.progress_sink = progress_notifier(ctx);
  return s;
}

copy::DeviceEnd device_end(const McpCall& c, std::string path) { return copy::DeviceEnd{c.device, c.client, std::move(path)}; }

// A local side of an agent's copy: "~" expanded, a relative path taken from
// the current folder, then tidied lexically; the copy engine's own checked
// opens do the rest.
std::filesystem::path absolute_local_path(std::string_view text) {
  std::filesystem::path p;
  if (text == "~" || text.rfind("~/", 0) == 0) {
    p = copy::resolve_local_path(text);
  } else if (text.find('\0') != std::string_view::npos) {
    throw j8::Error("invalid local path");
  } else if (std::filesystem::path(text).is_absolute()) {
    p = std::filesystem::path(text);
  } else {
    p = std::filesystem::current_path() / text;
  }
  return copy::normalize_lexically(p);
}

asio::awaitable<copy::CopyEndpoint> resolve_copy_side(CallContext& ctx, const client::RemoteSpec& spec) {
  if (auto* d = std::get_if<client::DevicePath>(&spec)) {
    McpCall c = co_await mcp_device_client(ctx, d->device);
    co_return device_end(c, d->path);
  }
  co_return copy::LocalEnd{absolute_local_path(std::get<client::LocalPath>(spec).path)};
}

}  // namespace

asio::awaitable<ToolResult> files_list_tool(CallContext& ctx, FilesListParams p) {
  Query q;
  q.emplace_back("path", p.path);
  co_return co_await get_tool(ctx, p.device, "/v1/files/list", std::move(q), secs(60));
}

asio::awaitable<ToolResult> files_get_tool(CallContext& ctx, FilesGetParams p) {
  auto settings = tuning(ctx, std::nullopt);
  McpCall c = co_await mcp_device_client(ctx, p.device);
  copy::CopyEndpoint src = device_end(c, p.remote_path);
  copy::CopyEndpoint dst = copy::LocalEnd{copy::validate_local_path(p.local_path)};
  bj::object report = co_await copy::copy_one_file(std::move(src), std::move(dst), std::move(settings));
  co_return value_result(report);
}

asio::awaitable<ToolResult> files_put_tool(CallContext& ctx, FilesPutParams p) {
  auto settings = tuning(ctx, std::nullopt);
  McpCall c = co_await mcp_device_client(ctx, p.device);
  auto resolved = copy::resolve_local_path(p.local_path);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(resolved, ec);
  if (ec) throw j8::Error(fmt::format("cannot resolve local path {}: {}", p.local_path, ec.message()));
  copy::CopyEndpoint src = copy::LocalEnd{canonical};
  copy::CopyEndpoint dst = device_end(c, p.remote_path);
  bj::object report = co_await copy::copy_one_file(std::move(src), std::move(dst), std::move(settings));
  co_return value_result(report);
}

asio::awaitable<ToolResult> files_copy_tool(CallContext& ctx, FilesCopyParams p) {
  auto settings = tuning(ctx, p.streams);
  auto src_spec = client::parse_remote_spec(p.src);
  auto dst_spec = client::parse_remote_spec(p.dst);
  bool contents = copy::wants_contents(src_spec);
  auto src = co_await resolve_copy_side(ctx, src_spec);
  auto dst = co_await resolve_copy_side(ctx, dst_spec);
  bj::object report = co_await copy::run_copy(std::move(src), std::move(dst), std::move(settings), contents);
  co_return value_result(report);
}

// ---- transfer ----

void check_transfer_path(std::string_view name, std::string_view path) {
  bool ok = !path.empty() && path.find('\0') == std::string_view::npos &&
            (path[0] == '/' || path == "~" || path.rfind("~/", 0) == 0 ||
             (path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
              path[1] == ':' && (path[2] == '/' || path[2] == '\\')));
  if (!ok) throw j8::Error(fmt::format("{} must be an absolute path (or ~/path), got {}", name, text::debug_quoted(path)));
}

TransferMode parse_connect_mode(const std::optional<std::string>& mode) {
  if (!mode) return TransferMode::auto_mode;
  std::string_view m = *mode;
  while (!m.empty() && std::isspace(static_cast<unsigned char>(m.front()))) m.remove_prefix(1);
  while (!m.empty() && std::isspace(static_cast<unsigned char>(m.back()))) m.remove_suffix(1);
  if (m.empty() || m == "auto") return TransferMode::auto_mode;
  if (m == "direct") return TransferMode::direct;
  if (m == "relay") return TransferMode::relay;
  throw j8::Error(fmt::format("unknown mode {}: use auto, direct or relay", text::debug_quoted(m)));
}

std::variant<bj::value, RemoteCopyFailure> read_remote_cp_reply(const bj::value& reply) {
  auto str = [&](std::string_view k) -> std::string {
    if (!reply.is_object()) return {};
    auto* v = reply.get_object().if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string out = str("stdout");
  std::string err = str("stderr");
  auto b = err.find_first_not_of(" \t\r\n");
  err = b == std::string::npos ? std::string() : err.substr(b, err.find_last_not_of(" \t\r\n") - b + 1);
  const bj::object* o = reply.is_object() ? &reply.get_object() : nullptr;
  const bj::value* timed_out = o ? o->if_contains("timed_out") : nullptr;
  if (timed_out && timed_out->is_bool() && timed_out->get_bool())
    return RemoteCopyFailure{"the copy on the source device did not finish within an hour", false};
  const bj::value* code = o ? o->if_contains("exit_code") : nullptr;
  bool is_int = code && (code->is_int64() || code->is_uint64());
  if (is_int && ((code->is_int64() && code->get_int64() == 0) || (code->is_uint64() && code->get_uint64() == 0))) {
    for (auto at = out.find('{'); at != std::string::npos; at = out.find('{', at + 1)) {
      try {
        return json::parse_value(std::string_view(out).substr(at));
      } catch (...) {
      }
    }
    return RemoteCopyFailure{fmt::format("`j8 cp` finished but printed no result: {}", out.substr(0, 300)), false};
  }
  std::string status = is_int ? (code->is_int64() ? std::to_string(code->get_int64()) : std::to_string(code->get_uint64()))
                              : std::string("no status");
  std::string tail = err.size() > 600 ? err.substr(err.size() - 600) : err;
  bool fallback = true;
  for (std::string_view word : {"approval_denied", "approval_timeout", "(locked)", "presence_required", "connect_bulk"})
    if (err.find(word) != std::string::npos) fallback = false;
  return RemoteCopyFailure{fmt::format("`j8 cp` exited with {} on the source device: {}", status, tail), fallback};
}

namespace {

bj::value transfer_summary(bj::value report, std::string_view mode, const McpCall& src, const McpCall& dst,
                           const TransferParams& p) {
  if (!report.is_object()) return report;
  auto& o = report.get_object();
  std::uint64_t bytes = 0;
  const bj::value* n = o.if_contains("bytes");
  if (!n) n = o.if_contains("size");
  if (n && n->is_uint64()) bytes = n->get_uint64();
  else if (n && n->is_int64() && n->get_int64() >= 0) bytes = static_cast<std::uint64_t>(n->get_int64());
  bool verified = false;
  if (auto* v = o.if_contains("verified"); v && v->is_bool()) verified = v->get_bool();
  else if (auto* k = o.if_contains("kind"); k && k->is_string()) verified = k->get_string() == "dir";
  o["mode"] = mode;
  o["bytes"] = bytes;
  o["verified"] = verified;
  o["from"] = src.device + ":" + p.src_path;
  o["to"] = dst.device + ":" + p.dst_path;
  o["route"] = bj::object{{"source", src.route}, {"destination", dst.route}};
  return report;
}

asio::awaitable<McpCall> transfer_endpoint(CallContext& ctx, std::string device) {
  co_return co_await mcp_device_client(ctx, std::move(device));
}

asio::awaitable<void> relay_check(const McpCall& src, const McpCall& dst, const TransferParams& p) {
  auto fits = [](const McpCall& c) { return c.this_machine || c.bulk_files; };
  if (fits(src) && fits(dst)) co_return;
  std::vector<std::string> names;
  if (!fits(src)) names.push_back(src.device);
  if (!fits(dst)) names.push_back(dst.device);
  std::string joined;
  for (auto& n : names) joined += (joined.empty() ? "" : " and ") + n;
  std::string refusal = fmt::format(
      "{}: needs a direct connection (same network/Tailscale) for files over 1 MB: it is only reachable through R8 "
      "Aririre (control only), which takes single files up to 1 MB. Put it on the same network or tailnet as this "
      "machine, or let the two devices talk to each other (`mode: direct` works when they can reach each other).",
      joined);
  bool small = false;
  if (src.this_machine) {
    std::error_code ec;
    auto local = absolute_local_path(p.src_path);
    small = std::filesystem::is_regular_file(local, ec) && std::filesystem::file_size(local, ec) <= 1048576 && !ec;
  } else {
    auto st = co_await copy::fetch_remote_stat(src.client, p.src_path, false, false);
    small = st.kind == "file" && st.size <= 1048576;
  }
  if (!small) throw j8::Error(refusal);
}

asio::awaitable<bj::value> transfer_local(const McpCall& src, const McpCall& dst, const TransferParams& p,
                                          copy::CopySettings settings) {
  auto side = [](const McpCall& c, const std::string& path) -> copy::CopyEndpoint {
    if (c.this_machine) return copy::LocalEnd{absolute_local_path(path)};
    return device_end(c, path);
  };
  bool contents = p.src_path.size() > 1 && p.src_path.back() == '/';
  copy::CopyEndpoint from = side(src, p.src_path);
  copy::CopyEndpoint to = side(dst, p.dst_path);
  bj::object report = co_await copy::run_copy(std::move(from), std::move(to), std::move(settings), contents);
  co_return bj::value(std::move(report));
}

}  // namespace

asio::awaitable<ToolResult> transfer_tool(CallContext& ctx, TransferParams p) {
  auto sink = progress_notifier(ctx);
  check_transfer_path("src_path", p.src_path);
  check_transfer_path("dst_path", p.dst_path);
  TransferMode mode = parse_connect_mode(p.mode);
  // Both ends at once; each records its footer line as it resolves.
  std::optional<McpCall> src_call, dst_call;
  std::vector<asio::awaitable<void>> both;
  both.push_back([](CallContext& ctx, std::string name, std::optional<McpCall>& out) -> asio::awaitable<void> {
    out = co_await transfer_endpoint(ctx, std::move(name));
  }(ctx, p.src_device, src_call));
  both.push_back([](CallContext& ctx, std::string name, std::optional<McpCall>& out) -> asio::awaitable<void> {
    out = co_await transfer_endpoint(ctx, std::move(name));
  }(ctx, p.dst_device, dst_call));
  co_await async::join_all_first_error(std::move(both));
  McpCall src = std::move(*src_call);
  McpCall dst = std::move(*dst_call);
  if (src.this_machine && dst.this_machine)
    throw j8::Error("source and destination are both this machine; use the system cp");
  if (src.address == dst.address)
    throw j8::Error(fmt::format("source and destination are the same device ({}); use `run` with cp or mv on it",
                                src.device));
  copy::CopySettings settings = copy::transfer_tuning_from_env();
  if (p.streams) settings.streams = copy::clamp_streams(*p.streams);
  settings.progress_sink = sink;

  if (src.this_machine || dst.this_machine) {
    co_await relay_check(src, dst, p);
    bj::value report = co_await transfer_local(src, dst, p, settings);
    co_return value_result(transfer_summary(std::move(report), "local", src, dst, p));
  }
  std::optional<std::string> direct_failed;
  if (mode != TransferMode::relay) {
    std::vector<std::string> args{"cp", "--json", "--no-progress"};
    if (p.streams) {
      args.push_back("--streams");
      args.push_back(std::to_string(copy::clamp_streams(*p.streams)));
    }
    args.push_back(p.src_path);
    args.push_back(dst.address + ":" + p.dst_path);
    std::string cmd = p.j8_path && !p.j8_path->empty() ? *p.j8_path : "j8";
    RemoteCopyFailure failure;
    std::optional<bj::value> report;
    try {
      bj::value reply = co_await src.client.run(cmd, args, std::nullopt, 3600, {});
      auto outcome = read_remote_cp_reply(reply);
      if (auto* r = std::get_if<bj::value>(&outcome)) report = std::move(*r);
      else failure = std::get<RemoteCopyFailure>(outcome);
    } catch (const client::ApiFailure& f) {
      client::ApiFailure named(src.device, f.code(), f.message(), f.extra(), f.status());
      failure.text = explain_tool_error(std::make_exception_ptr(named));
      if (f.code() == "not_found") failure.text += " (is `j8` on that daemon's PATH? pass `j8_path`)";
      static const std::array<std::string_view, 6> kFinal{"locked", "unavailable", "connect_bulk", "approval_denied",
                                                          "approval_timeout", "presence_required"};
      failure.fallback = std::find(kFinal.begin(), kFinal.end(), f.code()) == kFinal.end();
    } catch (const std::exception&) {
      failure.text = explain_tool_error(std::current_exception());
      failure.fallback = false;
    }
    if (report) co_return value_result(transfer_summary(std::move(*report), "direct", src, dst, p));
    if (mode == TransferMode::direct || !failure.fallback) throw j8::Error(failure.text);
    direct_failed = failure.text;
  }
  if (direct_failed) {
    try {
      co_await relay_check(src, dst, p);
    } catch (const std::exception& e) {
      throw j8::Error(fmt::format("a direct copy was not possible ({}), and relaying through this machine is not "
                                  "either: {}",
                                  *direct_failed, error_chain(e)));
    }
  } else {
    co_await relay_check(src, dst, p);
  }
  bj::value copied = co_await transfer_local(src, dst, p, settings);
  bj::value reply = transfer_summary(std::move(copied), "relay", src, dst, p);
  if (direct_failed && reply.is_object()) reply.get_object()["direct_failed"] = *direct_failed;
  co_return value_result(reply);
}

}  // namespace j8::mcp
