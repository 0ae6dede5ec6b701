// The client's state: construction, the state file and its keys, reloads,
// accessors, and the small shared helpers.
#include "remote/net/z8uze/client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "remote/net/z8uze/client_detail.hpp"

namespace j8::z8uze {

namespace {

struct Bundle {
  std::uint8_t v = 0;
  std::string ed;
  std::string x;
  std::optional<std::string> refresh;
  std::optional<std::string> pairing;
};

}  // namespace
}  // namespace j8::z8uze

template <>
struct j8::json::Record<j8::z8uze::Bundle> {
  using T = j8::z8uze::Bundle;
  static constexpr std::string_view name = "Bundle";
  static constexpr auto members =
      std::make_tuple(field("v", &T::v), field("ed", &T::ed), field("x", &T::x),
                      field("refresh", &T::refresh, defaulted), field("pairing", &T::pairing, defaulted));
};

namespace j8::z8uze {

namespace {

constexpr std::string_view kVaultPlaceholder = "@vault";

std::string bundle_text(const State& s) {
  std::string out = "{\"v\":1,\"ed\":";
  json::append_string(out, s.ed_secret);
  out += ",\"x\":";
  json::append_string(out, s.x_secret);
  out += ",\"refresh\":";
  if (s.session) {
    json::append_string(out, s.session->refresh_token);
  } else {
    out += "null";
  }
  out += ",\"pairing\":";
  if (s.pairing) {
    json::append_string(out, *s.pairing);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path, bool& missing) {
  std::optional<std::string> out;
  try {
    out = fs::read_state_file(path, fs::Links::follow);
  } catch (const std::exception& e) {
    // The innermost cause: the system's error, or why the file was refused.
    throw NetError::io(fmt::format("reading {}: {}", path.string(), error_messages(e).back()));
  }
  missing = !out;
  return out;
}

State parse_state(std::string_view text) {
  try {
    return device_records::read_state(text);
  } catch (const std::exception& e) {
    throw NetError::json(e.what());
  }
}

DeviceKeys keys_of(const State& s) {
  auto k = DeviceKeys::from_secret_texts(s.ed_secret, s.x_secret, s.x_seq);
  if (!k) throw NetError::invalid("bad key material");
  return *k;
}

void wipe_state_secrets(State& s) {
  wipe(s.ed_secret.data(), s.ed_secret.size());
  wipe(s.x_secret.data(), s.x_secret.size());
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// ---- the file lock ----------------------------------------------------------

Client::FileLock::~FileLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

// Without a lock file (a folder we cannot write), the later rename still wins.
Client::FileLock Client::lock_path(const std::filesystem::path& state_file, std::string_view suffix) {
  auto lock_path = state_file;
  lock_path += std::string(suffix);
  auto parent = lock_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(parent, ec)) {
      try {
        fs::ensure_private_dir(parent);
      } catch (const std::exception&) {
        return {};
      }
    }
  }
  fs::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {};
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  return FileLock(std::move(fd));
}

Client::FileLock Client::lock_file() const {
  if (!path_) return {};
  return lock_path(*path_);
}

Client::FileLock Client::lock_refresh() const {
  std::optional<std::filesystem::path> p;
  {
    std::lock_guard lock(mu_);
    p = path_;
  }
  if (!p) return {};
  return lock_path(*p, ".refresh.lock");
}

// Every client of one file in this process shares its gate, so they wait
// for each other even where no lock file can be made.
std::mutex& Client::refresh_gate() {
  std::optional<std::filesystem::path> p;
  {
    std::lock_guard lock(mu_);
    p = path_;
  }
  if (!p) return refresh_mu_;
  static std::mutex gates_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> gates;
  std::error_code ec;
  auto key = std::filesystem::absolute(*p, ec).lexically_normal().string();
  if (ec) key = p->string();
  std::lock_guard lock(gates_mu);
  auto& gate = gates[key];
  if (!gate) gate = std::make_unique<std::mutex>();
  return *gate;
}

void Client::change(const std::function<void(State&)>& f) {
  std::lock_guard lock(mu_);
  auto file_lock = lock_file();
  reload_if_changed();
  f(state_);
  write_state();
}

// ---- construction -----------------------------------------------------------

Client::Client(Private, State state, DeviceKeys keys, std::shared_ptr<KeyVault> vault)
    : state_(std::move(state)), agent_(std::make_shared<HttpAgent>()), keys_(std::move(keys)), vault_(std::move(vault)) {}

Client::~Client() {
  wipe_state_secrets(state_);
  if (state_.session) wipe(state_.session->refresh_token.data(), state_.session->refresh_token.size());
}

std::shared_ptr<Client> Client::create(std::string server, std::string name) {
  auto keys = DeviceKeys::generate();
  State s;
  s.server = trim_trailing_slashes(std::move(server));
  s.name = std::move(name);
  std::tie(s.ed_secret, s.x_secret) = keys.secret_texts();
  s.x_seq = keys.x_seq();
  return std::make_shared<Client>(Private{}, std::move(s), std::move(keys), nullptr);
}

std::shared_ptr<Client> Client::from_state(State state, std::shared_ptr<KeyVault> vault) {
  require_secure_server_url(state.server);
  auto keys = keys_of(state);
  return std::make_shared<Client>(Private{}, std::move(state), std::move(keys), std::move(vault));
}

std::shared_ptr<Client> Client::open(const std::filesystem::path& path, std::string server, std::string name) {
  return open_with_vault(path, std::move(server), std::move(name), open_key_vault());
}

std::shared_ptr<Client> Client::open_with_vault(const std::filesystem::path& path, std::string server,
                                                std::string name, std::shared_ptr<KeyVault> vault) {
  // A refused address creates nothing, not even the lock file.
  std::error_code exists_ec;
  if (!std::filesystem::exists(path, exists_ec)) require_secure_server_url(server);
  // The file lock keeps two processes from both creating a new state.
  auto file_lock = lock_path(path);
  bool missing = false;
  auto bytes = read_file(path, missing);
  std::shared_ptr<Client> c;
  if (missing) {
    require_secure_server_url(server);
    c = create(std::move(server), std::move(name));
    c->vault_ = std::move(vault);
    c->keys_may_stay_in_file_ = false;
  } else {
    State read = parse_state(*bytes);
    bool had_vault = read.vault.has_value();
    auto [opened, sealed] = open_sealed_state(std::move(read), vault);
    c = from_state(std::move(opened), std::move(vault));
    c->sealed_ = std::move(sealed);
    c->written_ = std::move(bytes);
    c->keys_may_stay_in_file_ = !had_vault;
  }
  c->path_ = path;
  std::lock_guard lock(c->mu_);
  c->write_state();
  return c;
}

// ---- the state file ---------------------------------------------------------

std::pair<State, std::optional<std::pair<std::string, std::optional<std::string>>>> open_sealed_state(
    State state, const std::shared_ptr<KeyVault>& vault) {
  if (!state.vault) return {std::move(state), std::nullopt};
  const auto& ref = *state.vault;
  if (!vault || vault->kind() != ref.kind) {
    throw NetError::invalid(fmt::format(
        "the keys of this computer's J8 account are kept in the {} store, which this program is not set up to use "
        "(a different build of J8, or another user account)",
        ref.kind));
  }
  auto opened = vault->open(ref.id, ref.blob);
  if (!opened) {
    throw NetError::invalid(fmt::format(
        "the J8 account key for this computer is missing from the {} store; sign out (`j8 account signout`) and add "
        "this computer again",
        ref.kind));
  }
  Bundle b;
  try {
    b = json::from_json<Bundle>(*opened);
  } catch (const std::exception&) {
    throw NetError::invalid("the stored J8 account key is damaged");
  }
  if (b.v != 1) throw NetError::invalid("the stored J8 account key is from a newer version of J8");
  state.ed_secret = b.ed;
  state.x_secret = b.x;
  if (state.session) state.session->refresh_token = b.refresh.value_or("");
  state.pairing = b.pairing;
  auto keys = DeviceKeys::from_secret_texts(state.ed_secret, state.x_secret, state.x_seq);
  if (!keys || keys->device_id() != ref.id) throw NetError::trust("the state file does not belong to the stored key");
  auto blob = ref.blob;
  return {std::move(state), std::make_pair(std::move(*opened), std::move(blob))};
}

void Client::write_state() {
  if (!path_) return;
  State out = state_;
  if (vault_) {
    const std::string id = keys_.device_id();
    std::string bundle = bundle_text(state_);
    std::optional<std::string> blob;
    bool reuse = sealed_ && sealed_->first == bundle && state_.vault && vault_->kind() == state_.vault->kind &&
                 state_.vault->id == id;
    bool sealed_now = true;
    if (reuse) {
      blob = sealed_->second;
    } else {
      try {
        blob = vault_->seal(id, bundle);
      } catch (const NetError&) {
        if (!keys_may_stay_in_file_) throw;
        sealed_now = false;
      }
    }
    if (sealed_now) {
      sealed_ = std::make_pair(bundle, blob);
      keys_may_stay_in_file_ = false;
      state_.vault = device_records::VaultRef{vault_->kind(), id, blob};
      out = state_;
      out.ed_secret = std::string(kVaultPlaceholder) + ":" + id;
      out.x_secret = std::string(kVaultPlaceholder);
      if (out.session) out.session->refresh_token = std::string(kVaultPlaceholder);
      if (out.pairing) out.pairing = std::string(kVaultPlaceholder);
    } else {
      state_.vault.reset();
      out = state_;
    }
    wipe(bundle.data(), bundle.size());
  } else {
    state_.vault.reset();
    out = state_;
  }
  std::string text;
  try {
    text = device_records::state_json(out);
  } catch (const std::exception& e) {
    wipe_state_secrets(out);
    throw NetError::json(e.what());
  }
  wipe_state_secrets(out);
  try {
    fs::write_state_file(*path_, text);
  } catch (const std::exception& e) {
    wipe(text.data(), text.size());
    throw NetError::io(error_chain(e));
  }
  written_ = std::move(text);
}

bool Client::reload_if_changed() {
  if (!path_) return false;
  bool missing = false;
  auto bytes = read_file(*path_, missing);
  if (missing) {
    if (!written_) return false;
    throw NetError::not_signed_in();
  }
  if (written_ && *bytes == *written_) return false;
  State read = parse_state(*bytes);
  require_secure_server_url(read.server);
  bool had_vault = read.vault.has_value();
  auto [opened, sealed] = open_sealed_state(std::move(read), vault_);
  auto keys = keys_of(opened);
  wipe_state_secrets(state_);
  state_ = std::move(opened);
  keys_ = std::move(keys);
  sealed_ = std::move(sealed);
  keys_may_stay_in_file_ = !had_vault;
  written_ = std::move(bytes);
  return true;
}

void Client::save() {
  std::lock_guard lock(mu_);
  auto file_lock = lock_file();
  write_state();
}

bool Client::reload() {
  std::lock_guard lock(mu_);
  auto file_lock = lock_file();
  return reload_if_changed();
}

State load_state(const std::filesystem::path& path, const std::shared_ptr<KeyVault>& vault) {
  bool missing = false;
  auto bytes = read_file(path, missing);
  if (missing) throw NetError::io(fmt::format("reading {}: No such file or directory", path.string()));
  return open_sealed_state(parse_state(*bytes), vault).first;
}

std::optional<NetError> delete_state_keys(const std::filesystem::path& path, const std::shared_ptr<KeyVault>& vault) {
  std::optional<NetError> note;
  try {
    bool missing = false;
    auto bytes = read_file(path, missing);
    if (bytes) {
      State s = parse_state(*bytes);
      if (s.vault) {
        if (vault && vault->kind() == s.vault->kind) {
          try {
            vault->remove(s.vault->id, s.vault->blob);
          } catch (const NetError& e) {
            note = e;
          }
        } else {
          note = NetError::invalid(fmt::format("the {} store item for this computer was not removed", s.vault->kind));
        }
      }
    }
  } catch (const NetError&) {
    // An unreadable file is still removed.
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw NetError::io(fmt::format("removing {}: {}", path.string(), ec.message()));
  }
  return note;
}

std::optional<std::string> state_device_id(const State& s) {
  if (s.vault) return s.vault->id;
  auto k = DeviceKeys::from_secret_texts(s.ed_secret, s.x_secret, s.x_seq);
  if (!k) return std::nullopt;
  return k->device_id();
}

// ---- accessors --------------------------------------------------------------

State Client::state() const {
  std::lock_guard lock(mu_);
  return state_;
}
DeviceKeys Client::device_keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}
std::string Client::server() const {
  std::lock_guard lock(mu_);
  return state_.server;
}
std::string Client::device_id() const {
  std::lock_guard lock(mu_);
  return keys_.device_id();
}
std::optional<std::string> Client::account_id() const {
  std::lock_guard lock(mu_);
  if (!state_.session) return std::nullopt;
  return state_.session->account_id;
}
std::optional<Session> Client::session() const {
  std::lock_guard lock(mu_);
  return state_.session;
}
std::optional<std::string> Client::pinned_root() const {
  std::lock_guard lock(mu_);
  return state_.root;
}
std::optional<std::filesystem::path> Client::path() const {
  std::lock_guard lock(mu_);
  return path_;
}
std::shared_ptr<HttpAgent> Client::agent() const {
  std::lock_guard lock(mu_);
  return agent_;
}

void Client::store_session(const Session& session, const std::optional<std::string>& answer_root,
                           const std::string& own_id) {
  change([&](State& s) {
    s.session = session;
    if (s.auth_kind == "signup") {
      if (answer_root && *answer_root == own_id && !s.root) s.root = own_id;
      s.auth_kind.reset();
    } else if (s.auth_kind == "email") {
      if (s.root) s.auth_kind.reset();
    } else {
      s.auth_kind.reset();
    }
  });
}

// ---- shared helpers ---------------------------------------------------------

Session session_from_answer(const boost::json::value& answer, const std::string& account_id) {
  const auto* obj = answer.if_object();
  auto str = [&](std::string_view key) -> const boost::json::string* {
    if (!obj) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : it->value().if_string();
  };
  auto i64 = [&](std::string_view key) -> std::int64_t {
    if (!obj) return 0;
    auto it = obj->find(key);
    if (it == obj->end()) return 0;
    if (const auto* v = it->value().if_int64()) return *v;
    return 0;  // fractions, text, and integers past the signed range
  };
  Session s;
  s.account_id = account_id;
  auto* access = str("access_token");
  if (!access) throw NetError::invalid("missing access_token in session");
  s.access_token = std::string(*access);
  s.access_exp = i64("access_exp");
  auto* refresh = str("refresh_token");
  if (!refresh) throw NetError::invalid("missing refresh_token in session");
  s.refresh_token = std::string(*refresh);
  s.refresh_exp = i64("refresh_exp");
  auto* status = str("device_status");
  if (!status) throw NetError::invalid("missing device_status in session");
  s.device_status = std::string(*status);
  if (auto* root = str("root")) s.root = std::string(*root);
  return s;
}

void require_secure_server_url(std::string_view url) {
  std::string lower(url);
  for (auto& c : lower) c = static_cast<char>(text::ascii_lower(c));
  auto refuse = [&] {
    return NetError::invalid(fmt::format("refusing insecure coordination server URL {} (https required except localhost)",
                                         text::debug_quoted(url)));
  };
  if (lower.starts_with("https://")) return;
  if (!lower.starts_with("http://")) throw refuse();
  std::string_view rest(lower);
  rest.remove_prefix(7);
  auto authority = rest.substr(0, rest.find('/'));
  std::string_view host;
  if (authority.starts_with('[')) {
    auto inner = authority.substr(authority.find_first_not_of('['));
    host = inner.substr(0, inner.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return;
  if (host.size() >= 10 && host.ends_with(".localhost")) return;
  throw refuse();
}

bool net_env_is_staging() {
  const char* v = std::getenv("J8_NET_ENV");
  if (!v || !text::is_valid_utf8(v)) return false;
  std::string t(text::trim_white_space(v));
  for (auto& c : t) c = static_cast<char>(text::ascii_lower(c));
  return t == "staging";
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace j8::z8uze

namespace j8::z8uze::detail {

std::optional<std::string> string_member(const boost::json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;
  auto it = obj->find(key);
  if (it == obj->end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::int64_t i64_member(const boost::json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  if (!obj) return 0;
  auto it = obj->find(key);
  if (it == obj->end()) return 0;
  if (const auto* i = it->value().if_int64()) return *i;
  return 0;
}

}  // namespace j8::z8uze::detail
