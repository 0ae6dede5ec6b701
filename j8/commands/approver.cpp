// `j8 approver`: the keys whose holders may decide approval requests on this
// machine from another device. Changes go through the daemon (which asks
// the person at the screen); the local list reads approvers.json directly.
#include <fmt/format.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "base/text/quote.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/account_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "remote/net/z8uze/device_keys.hpp"

namespace j8::commands {

namespace asio = boost::asio;
namespace bj = boost::json;
using j8::cli::ApproverArgs;

namespace {

constexpr client::Limit kApproverChange{150'000};
constexpr client::Limit kRemoteRead{15'000};

std::string member_text(const bj::value& v, std::string_view key, std::string fallback) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : fallback;
}

// The seed, and the key file's text made from it, are wiped however the
// write ends.
struct WipedSeed {
  crypto::Ed25519KeyPair key = crypto::ed25519_generate();
  std::string encoded, text;
  ~WipedSeed() {
    z8uze::wipe(key.seed.data(), key.seed.size());
    z8uze::wipe(encoded.data(), encoded.size());
    z8uze::wipe(text.data(), text.size());
  }
};

// Only the key file is written: its folder must exist and keeps its own
// access (a shared folder keeps its sticky bit).
void keygen(const std::filesystem::path& out) {
  const auto exists = [&] {
    return j8::Error(fmt::format("{} already exists; refusing to overwrite a private key", out.string()));
  };
  std::error_code ec;
  if (std::filesystem::symlink_status(out, ec).type() != std::filesystem::file_type::not_found) throw exists();
  const std::filesystem::path folder = out.parent_path().empty() ? std::filesystem::path(".") : out.parent_path();
  if (!std::filesystem::is_directory(folder, ec)) {
    const bool missing = std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::not_found;
    throw j8::Error(fmt::format("cannot write {}: {} {} (make the folder first, or choose another --out)",
                                out.string(), folder.string(), missing ? "does not exist" : "is not a folder"));
  }
  WipedSeed k;
  k.encoded = crypto::base64_encode(crypto::ByteView(k.key.seed.data(), k.key.seed.size()));
  k.text.reserve(k.encoded.size() + 1);  // no reallocation leaves a copy behind
  k.text.append(k.encoded).push_back('\n');
  if (!j8::fs::write_new_file_atomically(out, k.text)) throw exists();
  print_out(fmt::format("Private key written to {} (keep it secret).\nPublic key: {}\n", out.string(),
                        crypto::base64_encode(crypto::ByteView(k.key.public_key.data(), k.key.public_key.size()))));
}

void list_local() {
  auto store = daemon::security::ApproverKeys::open(j8::fs::data_dir() / daemon::security::kApproversFileName, nullptr);
  auto keys = store->snapshot();
  if (keys.empty()) {
    print_out("No approver keys are registered: other devices cannot approve requests on this machine.\n");
    return;
  }
  std::string out;
  for (const auto& k : keys) out += fmt::format("{}  {:<24} added {}\n", k.fingerprint, k.label, k.added_at);
  print_out(out);
}

}  // namespace

asio::awaitable<void> approver_command(ApproverArgs args) {
  if (auto* add = std::get_if<cli::approver::Add>(&args.command)) {
    auto c = co_await client::DaemonClient::local();
    c.note_local_prompt("registering an approver key");
    bj::object body;
    body["pubkey"] = add->pubkey;
    body["label"] = add->label;
    const std::string method = "POST";
    const std::string path = "/v1/approvers";
    bj::value answer = co_await c.send_json(method, path, std::move(body), kApproverChange);
    print_out(fmt::format("Registered approver key {} ({}). It can now approve requests from other devices.\n",
                          member_text(answer, "fingerprint", "?"),
                          text::debug_quoted(member_text(answer, "label", add->label))));
  } else if (auto* rm = std::get_if<cli::approver::Remove>(&args.command)) {
    auto c = co_await client::DaemonClient::local();
    c.note_local_prompt("removing an approver key");
    const std::string path = "/v1/approvers/" + client::form_encode(rm->fingerprint);
    co_await c.del(path, kApproverChange);
    print_out("Removed.\n");
  } else if (auto* list = std::get_if<cli::approver::List>(&args.command); list && list->device) {
    auto c = co_await client::DaemonClient::connect(list->device);
    const std::string path = "/v1/approvers";
    bj::value answer = co_await c.get_json(path, client::Query{}, kRemoteRead);
    print_out(j8::json::write_pretty(answer) + "\n");
  } else if (list) {
    list_local();
  } else {
    keygen(std::get<cli::approver::Keygen>(args.command).out);
  }
}

}  // namespace j8::commands
