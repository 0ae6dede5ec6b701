/*
 * Carries out the account operations of a data folder: listing, inviting, approving and removing
 * computers, signing approval texts and signing out. Most jobs get a cached Client for the
 * folder's state file, ask the service through it and turn a NetError into an ApiError. Invites
 * wait in a file or in memory until match_pending_to_invite ties one to a waiting computer and
 * moves it to the table of matches; approval, denial or removal then clears it. Each shared table
 * has its own mutex, and where two are held together invites_mu is taken before held_mu.
 */
#include "remote/net/z8uze/account_jobs.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/join_codes.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze::account {

namespace {

constexpr std::string_view kTarget = "j8::account";
constexpr std::size_t kMaxInvites = 10;
// Counts all tries, the first included.
constexpr int kReplayAttempts = 5;

// These accessors hold function-local statics, which are built on first use and thread-safely, so
// they do not depend on the order in which files are initialised.
std::mutex& cache_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::filesystem::path, std::shared_ptr<Client>>& cache() {
  static std::map<std::filesystem::path, std::shared_ptr<Client>> m;
  return m;
}
std::mutex& invites_mu() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path state_path(const std::filesystem::path& dir) { return dir / kStateFileName; }
std::filesystem::path invites_path(const std::filesystem::path& dir) { return dir / kInvitesFileName; }

// None when missing or unreadable; a FIFO in its place is never waited on.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  try {
    return fs::read_state_file(p, fs::Links::follow);
  } catch (const std::exception& e) {
    log::warn(kTarget, "{}", error_chain(e));
    return std::nullopt;
  }
}

// A missing, unreadable or malformed file reads as no invites, so that invite handling goes on
// without it. Callers that write the file back must hold invites_mu from this read to the save.
device_records::InvitesFile read_invites(const std::filesystem::path& dir) {
  auto text = read_text(invites_path(dir));
  if (!text) return {};
  try {
    return device_records::read_invites(*text);
  } catch (const std::exception& e) {
    log::warn(kTarget, "ignoring {}: {}", invites_path(dir).string(), e.what());
    return {};
  }
}

// Runs f and rethrows a NetError as the ApiError for the caller; other exceptions pass unchanged.
// The declared return type lets it wrap calls that return nothing as well.
template <class F>
auto mapped(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const NetError& e) {
    throw account_service_error(e);
  }
}

// The result points into the given vector, so that vector must outlive it and stay unchanged; jobs
// that return the device copy it.
const device_records::Device* find_device(const std::vector<device_records::Device>& devices, const std::string& id) {
  for (const auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::int64_t now_i64() { return static_cast<std::int64_t>(now_ms()); }

// Z8 Idadar invites, held in memory only, per data folder.
std::mutex& held_mu() {
  static std::mutex m;
  return m;
}
std::map<std::filesystem::path, std::vector<StoredInvite>>& held() {
  static std::map<std::filesystem::path, std::vector<StoredInvite>> m;
  return m;
}

// Invites already matched to a waiting computer: (folder, device id).
std::mutex& matches_mu() {
  static std::mutex m;
  return m;
}
std::map<std::pair<std::filesystem::path, std::string>, StoredInvite>& matches() {
  static std::map<std::pair<std::filesystem::path, std::string>, StoredInvite> m;
  return m;
}

StoredInvite stored_invite_for(const NewInvite& invite, const std::optional<std::string>& hint) {
  StoredInvite s;
  s.token_hash = token_hash(invite.token);
  // The id is the first 16 characters of the token's hash, so the same token gives the same id.
  // Storing and removing go by it.
  s.id = s.token_hash.substr(0, 16);
  s.secret = b64(invite.secret);
  s.join_code = invite.join_code;
  s.expires_at = invite.expires_at;
  s.hint = hint;
  return s;
}

void keep_newest(std::vector<StoredInvite>& list) {
  // New invites are added at the back, so the oldest stand in front: of 12 entries the first two
  // go.
  if (list.size() > kMaxInvites) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxInvites));
}

bool usable(const StoredInvite& invite, std::int64_t now) {
  // An invite that expires exactly now is already unusable.
  return invite.expires_at > now && check_stored_invite(invite).has_value();
}

bool proof_verifies(const StoredInvite& invite, const std::string& account, const std::string& device,
                    const std::string& proof) {
  // Takes the secret from the join code once more, so an invite whose fields no longer agree
  // proves nothing.
  auto checked = check_stored_invite(invite);
  return checked && verify_pairing_confirm(checked->first, account, device, "join", "join", proof);
}

// Approval decision texts: the label, then "|"-separated values.
bool is_approval_decision_text(std::string_view text) {
  // The "|" belongs to the label: without it a text starting "j8-approval-v10" would pass as v1.
  return text.starts_with("j8-approval-v1|") || text.starts_with("j8-approval-v2|") ||
         text.starts_with("j8-approval-v3|");
}

// GET /v1/devices, read and adopted without the e-mail pin allowance.
VerifiedRoster fetch_account_devices_once(Client& client) {
  auto answer = client.authed_request("GET", "/v1/devices");
  DeviceList list;
  // A malformed answer is turned into a NetError as well, because several callers catch nothing
  // else around this call.
  try {
    list = device_records::read_device_list(answer);
  } catch (const std::exception& e) {
    throw NetError::json(e.what());
  }
  return client.adopt_roster(std::move(list), false);
}

}  // namespace

// Chooses the answer that the caller of a job sees for a service failure. Server refusals are told
// apart by status and code together where the code matters: a 403 is the owner-only answer just
// with "root_only", and any other 403 falls through to the general refusal that names the code.
ApiError account_service_error(const NetError& e) {
  switch (e.kind()) {
    case NetErrorKind::Server:
      if (e.status() == 403 && e.code() == "root_only")
        return ApiError::forbidden("only the owner's computer (the Mac that set up this J8 account) can do this");
      if (e.status() == 404 && e.code() == "invite_invalid") return ApiError::not_found("that invite is no longer valid");
      if (e.status() == 429) return ApiError::busy("the J8 account service is limiting requests; try again in a minute");
      return ApiError::unavailable(fmt::format("the J8 account service refused the request ({})", e.code()));
    case NetErrorKind::Network: return ApiError::unavailable("cannot reach the J8 account service");
    case NetErrorKind::NotSignedIn: return ApiError::conflict(std::string(kNotSignedIn));
    case NetErrorKind::Trust:
      // When there is a separate wording for people, that is what is shown, and the detailed
      // message goes to the audit record.
      if (e.person_message() != e.message())
        return ApiError::forbidden(e.person_message()).with_audit_message(e.message());
      return ApiError::forbidden(e.message());
    case NetErrorKind::RootChanged: return ApiError::forbidden(e.what());
    case NetErrorKind::Unavailable: return ApiError::unavailable(e.message());
    case NetErrorKind::Invalid: return ApiError::bad_request(e.message());
    case NetErrorKind::Io:
    case NetErrorKind::Json: return ApiError::internal(e.what());
  }
  // Reached if kind holds a value outside the listed cases.
  return ApiError::internal(e.what());
}

// A state that cannot be read or parsed gives the same answer as none at all, which callers treat
// as not signed in.
std::optional<State> read_account_state(const std::filesystem::path& data_dir) {
  auto text = read_text(state_path(data_dir));
  if (!text) return std::nullopt;
  try {
    return device_records::read_state(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gives the folder's client, or a null pointer with the reason as text. The lock is held through
// reload and open, so two callers cannot open separate clients for one state file at the same
// time.
std::pair<std::shared_ptr<Client>, std::string> account_client(const std::filesystem::path& data_dir) {
  const auto path = state_path(data_dir);
  std::lock_guard lock(cache_mu());
  auto& c = cache();
  if (auto it = c.find(path); it != c.end()) {
    std::error_code ec;
    // A cached client is used again only while its file exists and reloads. Otherwise, also when
    // the existence test itself fails, it is dropped and opened afresh from the state on disk;
    // whoever still holds the old pointer keeps it alive.
    if (std::filesystem::exists(path, ec)) {
      try {
        it->second->reload();
        return {it->second, {}};
      } catch (const NetError&) {
      }
    }
    c.erase(it);
  }
  auto st = read_account_state(data_dir);
  if (!st) return {nullptr, std::string(kNotSignedIn)};
  try {
    auto client = Client::open(path, st->server, st->name);
    c[path] = client;
    return {client, {}};
  } catch (const NetError& e) {
    return {nullptr, e.what()};
  }
}

// Separates two failures: without a readable state the answer is a conflict, "not signed in",
// while a state that is there but cannot be opened is reported as unavailable with its reason. A
// client without a session counts as not signed in too.
std::shared_ptr<Client> signed_in_account_client(const std::filesystem::path& data_dir) {
  auto [client, failure] = account_client(data_dir);
  if (!client) {
    if (!read_account_state(data_dir)) throw ApiError::conflict(std::string(kNotSignedIn));
    throw ApiError::unavailable(failure);
  }
  if (!client->session()) throw ApiError::conflict(std::string(kNotSignedIn));
  return client;
}

// Removes what this computer keeps for the account: cached client, state and keys, invites in file
// and memory, and matches. A NetError while deleting the keys is logged and the remaining steps
// still run, so the invites do not outlast the sign-in because of it.
void forget_account_state(const std::filesystem::path& data_dir) {
  {
    std::lock_guard lock(cache_mu());
    cache().erase(state_path(data_dir));
  }
  try {
    // A returned note means the state is dealt with but the key stays in the keychain; that is
    // worth a warning and no failure.
    if (auto note = delete_state_keys(state_path(data_dir), open_key_vault())) {
      log::warn(kTarget, "the account key for this computer stays in the OS keychain: {}", note->what());
    }
  } catch (const NetError& e) {
    log::warn(kTarget, "could not remove the account state: {}", e.what());
  }
  {
    std::lock_guard lock(invites_mu());
    std::error_code ec;
    std::filesystem::remove(invites_path(data_dir), ec);
    std::lock_guard held_lock(held_mu());
    held().erase(data_dir);
  }
  std::lock_guard lock(matches_mu());
  // The table is keyed by folder and device, so all devices of this folder go and other folders
  // keep theirs.
  std::erase_if(matches(), [&](const auto& e) { return e.first.first == data_dir; });
}

// Asks again when the service answers with the code "replay", and rethrows everything else at
// once. With five tries there are at most four pauses of 15 ms; a fifth replay reaches the caller.
VerifiedRoster fetch_account_devices(Client& client) {
  for (int attempt = 1;; ++attempt) {
    try {
      return fetch_account_devices_once(client);
    } catch (const NetError& e) {
      if (attempt >= kReplayAttempts || e.kind() != NetErrorKind::Server || e.code() != "replay") throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

// Returns just the computers that wait for approval, as copies. They come from roster.list, the
// list as the service sent it, because a waiting computer has not been approved yet.
std::vector<device_records::Device> list_account_devices(Client& client) {
  auto roster = mapped([&] { return fetch_account_devices(client); });
  std::vector<device_records::Device> out;
  for (const auto& d : roster.list.devices) {
    if (d.status == "pending") out.push_back(d);
  }
  return out;
}

std::vector<boost::json::object> account_device_entries(Client& client) {
  auto roster = mapped([&] { return fetch_account_devices(client); });
  const auto me = client.device_id();
  std::vector<boost::json::object> out;
  for (const auto& d : roster.list.devices) {
    if (d.status == "rejected" || d.status == "revoked") continue;
    // The service's list says which computers exist; being in roster.devices as well is what makes
    // one trusted. The two can differ, so an entry may have an approved status and still show
    // trusted as false.
    bool trusted = find_device(roster.devices, d.id) != nullptr;
    boost::json::object o;
    o["id"] = d.id;
    // Name and system are texts from the listed computer, so they are escaped before they are
    // shown.
    o["name"] = text::escape_untrusted(d.name);
    o["os"] = text::escape_untrusted(d.os);
    o["fingerprint"] = fingerprint(d.id);
    o["status"] = d.status;
    o["trusted"] = trusted;
    o["is_self"] = d.id == me;
    o["is_owner"] = d.id == roster.root;
    o["online"] = d.online;
    o["created"] = d.created;
    if (d.last_seen) {
      o["last_seen"] = *d.last_seen;
    } else {
      // Written as null instead of left out, so each entry has the same members.
      o["last_seen"] = nullptr;
    }
    out.push_back(std::move(o));
  }
  return out;
}

StoredInvite store_invite(const std::filesystem::path& data_dir, const NewInvite& invite,
                          const std::optional<std::string>& hint, std::int64_t now) {
  // Held from reading to saving; otherwise two calls could both read the old file and the later
  // save would lose the other's invite.
  std::lock_guard lock(invites_mu());
  auto file = read_invites(data_dir);
  StoredInvite s = stored_invite_for(invite, hint);
  // Expired invites go first, so they do not use up places under the limit. An earlier copy of the
  // same invite goes too, and the new one becomes the newest.
  std::erase_if(file.invites, [&](const StoredInvite& i) { return i.expires_at <= now || i.id == s.id; });
  file.invites.push_back(s);
  keep_newest(file.invites);
  device_records::save_invites(invites_path(data_dir), file);
  return s;
}

// Follows the same rules as store_invite but writes no file, so these invites end with the
// process.
StoredInvite hold_direct_invite(const std::filesystem::path& data_dir, const NewInvite& invite,
                                const std::optional<std::string>& hint, std::int64_t now) {
  StoredInvite s = stored_invite_for(invite, hint);
  std::lock_guard lock(held_mu());
  auto& list = held()[data_dir];
  std::erase_if(list, [&](const StoredInvite& i) { return i.expires_at <= now || i.id == s.id; });
  list.push_back(s);
  keep_newest(list);
  return s;
}

// The caller need not know whether the invite was stored or held: both places are searched by id,
// and an id found in neither changes nothing.
void remove_invite(const std::filesystem::path& data_dir, const StoredInvite& invite) {
  std::lock_guard lock(invites_mu());
  auto file = read_invites(data_dir);
  auto before = file.invites.size();
  std::erase_if(file.invites, [&](const StoredInvite& i) { return i.id == invite.id; });
  // Saves only when something was removed. A failed save is logged and not thrown, so it does not
  // turn a job whose service call has succeeded into an error.
  if (file.invites.size() != before) {
    try {
      device_records::save_invites(invites_path(data_dir), file);
    } catch (const std::exception& e) {
      log::warn(kTarget, "could not save {}: {}", invites_path(data_dir).string(), error_chain(e));
    }
  }
  std::lock_guard held_lock(held_mu());
  if (auto it = held().find(data_dir); it != held().end())
    std::erase_if(it->second, [&](const StoredInvite& i) { return i.id == invite.id; });
}

void forget_inflight_entry(const std::filesystem::path& data_dir, const std::string& device) {
  std::lock_guard lock(matches_mu());
  matches().erase({data_dir, device});
}

// Recovers secret and token from the join code and compares them with the stored hash and secret.
// Nothing comes back when they disagree or the code does not parse, so a caller that gets a value
// may use it without further comparison.
std::optional<std::pair<InviteSecret, std::string>> check_stored_invite(const StoredInvite& invite) {
  const std::string_view code = text::trim_white_space(invite.join_code);
  try {
    std::pair<InviteSecret, std::string> out;
    // The prefix decides which of the two code formats is parsed; a code with the wrong prefix
    // ends in the other parser.
    if (code.size() >= 5 && code.starts_with(kDirectJoinPrefix)) {
      auto d = parse_join_code_v3(code);
      out = {d.secret, d.token};
    } else {
      auto c = parse_join_code_v2(code);
      out = {c.secret, c.token};
    }
    if (token_hash(out.second) != invite.token_hash || b64(out.first) != invite.secret) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Finds the invite whose secret verifies the proof a waiting computer sent, and reserves it for
// that computer. The first match moves the invite from the store to the matches table; later calls
// for the same computer answer from there, so a lookup may be repeated before the decision.
std::optional<StoredInvite> match_pending_to_invite(const std::filesystem::path& data_dir, const std::string& account,
                                                    const device_records::Device& device, std::int64_t now) {
  {
    std::lock_guard lock(matches_mu());
    // A reservation ends with its invite: from expires_at on the computer has no match, as the
    // invite has also left the store.
    std::erase_if(matches(), [&](const auto& e) { return e.second.expires_at <= now; });
  }
  if (!device.enroll) return std::nullopt;
  const auto* enroll = device.enroll->if_object();
  if (!enroll) return std::nullopt;
  auto source = enroll->find("source");
  if (source == enroll->end() || !source->value().is_string() || source->value().get_string() != "invite")
    return std::nullopt;
  // A missing proof, or one that is not text, stays empty and still goes through verification.
  std::string proof;
  if (auto p = enroll->find("pair_proof"); p != enroll->end() && p->value().is_string())
    proof = std::string(p->value().get_string());
  {
    // A computer already matched keeps its invite until it is decided.
    std::lock_guard lock(matches_mu());
    // The answer for a matched computer depends on its own invite alone. If its proof has changed
    // so that it fails, no other invite is tried.
    if (auto it = matches().find({data_dir, device.id}); it != matches().end()) {
      if (proof_verifies(it->second, account, device.id, proof)) return it->second;
      return std::nullopt;
    }
  }
  std::vector<StoredInvite> candidates;
  {
    std::lock_guard lock(invites_mu());
    auto file = read_invites(data_dir);
    auto before = file.invites.size();
    // Expired and damaged invites are weeded out on the way, and the file is written again only if
    // some went.
    std::erase_if(file.invites, [&](const StoredInvite& i) { return !usable(i, now); });
    if (file.invites.size() != before) {
      try {
        device_records::save_invites(invites_path(data_dir), file);
      } catch (const std::exception& e) {
        log::warn(kTarget, "could not save {}: {}", invites_path(data_dir).string(), error_chain(e));
      }
    }
    // The candidates are copied out and the locks released before the proofs are verified, as
    // remove_invite below takes the same mutexes and they are not recursive.
    candidates = std::move(file.invites);
    std::lock_guard held_lock(held_mu());
    if (auto it = held().find(data_dir); it != held().end()) {
      std::erase_if(it->second, [&](const StoredInvite& i) { return !usable(i, now); });
      candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
  }
  for (const auto& invite : candidates) {
    if (!proof_verifies(invite, account, device.id, proof)) continue;
    {
      std::lock_guard lock(matches_mu());
      // Recorded before it leaves the store, so there is no moment at which the invite is in
      // neither place.
      matches()[{data_dir, device.id}] = invite;
    }
    remove_invite(data_dir, invite);
    return invite;
  }
  return std::nullopt;
}

device_records::Device revoke_lookup_job(const std::filesystem::path& data_dir, const std::string& id, bool owner_only) {
  auto client = signed_in_account_client(data_dir);
  // With owner_only set the job ends here, after the sign-in check and before the service is asked
  // for the list.
  if (owner_only) throw ApiError::forbidden("only the owner's computer (your Mac) can remove a computer from the J8 account");
  if (client->device_id() == id) throw ApiError::bad_request("that is this computer: use sign out instead");
  auto roster = mapped([&] { return fetch_account_devices(*client); });
  // Searches the service's own list, so a computer that is not trusted, or still waiting, can be
  // found for removal too.
  auto* d = find_device(roster.list.devices, id);
  if (!d) throw ApiError::not_found("no computer with that id is in your account");
  return *d;
}

void revoke_job(const std::filesystem::path& data_dir, const std::string& id) {
  auto client = signed_in_account_client(data_dir);
  auto account = client->account_id().value_or("");
  std::optional<StoredInvite> matched;
  try {
    auto roster = fetch_account_devices(*client);
    // Matched before the removal, since the proof is read from the computer's entry in the list.
    // This also finds an invite used by a computer that was not looked up before.
    if (auto* d = find_device(roster.list.devices, id)) matched = match_pending_to_invite(data_dir, account, *d, now_i64());
  } catch (const NetError&) {
    // Revoke all the same; no invite is cleaned up.
  }
  // Throws if the service refuses, which leaves the match in place for another try; the clean-up
  // below runs only after success.
  mapped([&] { client->revoke_device(id); });
  forget_inflight_entry(data_dir, id);
  if (matched) remove_invite(data_dir, *matched);
}

std::string own_device_id_job(const std::filesystem::path& data_dir) {
  return signed_in_account_client(data_dir)->device_id();
}

std::string sign_approval_job(const std::filesystem::path& data_dir, const std::string& text) {
  auto client = signed_in_account_client(data_dir);
  // The device key signs approval decisions only, never arbitrary text.
  if (!is_approval_decision_text(text)) throw ApiError::bad_request("only an approval decision can be signed");
  auto keys = client->device_keys();
  // Signs the bytes of the text exactly as given, so the checking side needs the identical text.
  auto sig = keys.sign(crypto::as_bytes(text));
  return crypto::base64_encode(sig);
}

// Turns down a waiting computer by revoking it. Unlike revoke_job it needs the list: if that
// cannot be fetched, or the computer is no longer pending, nothing is revoked. As there, the match
// is made first and cleared after the service has agreed.
void deny_job(const std::filesystem::path& data_dir, const std::string& id) {
  auto client = signed_in_account_client(data_dir);
  auto account = client->account_id().value_or("");
  auto waiting = list_account_devices(*client);
  auto* d = find_device(waiting, id);
  if (!d) throw ApiError::not_found("no computer with that id is waiting in your account");
  auto matched = match_pending_to_invite(data_dir, account, *d, now_i64());
  mapped([&] { client->revoke_device(d->id); });
  forget_inflight_entry(data_dir, id);
  if (matched) remove_invite(data_dir, *matched);
}

void invite_precheck_job(const std::filesystem::path& data_dir) {
  // A session alone is not enough to invite others; a pinned root must be known as well.
  if (!signed_in_account_client(data_dir)->pinned_root())
    throw ApiError::conflict("this computer is not approved in its J8 account yet");
}

StoredInvite invite_create_job(const std::filesystem::path& data_dir, const std::optional<std::string>& name) {
  auto client = signed_in_account_client(data_dir);
  auto invite = mapped([&] { return client->create_invite(name); });
  try {
    // Without the local copy match_pending_to_invite could not recognise the computer that joins
    // with this invite, so a failed save fails the whole job.
    return store_invite(data_dir, invite, name, now_i64());
  } catch (const std::exception& e) {
    throw ApiError::internal(error_chain(e));
  }
}

std::pair<device_records::Device, std::optional<StoredInvite>> approve_lookup_job(const std::filesystem::path& data_dir,
                                                                                  const std::string& id) {
  auto client = signed_in_account_client(data_dir);
  auto account = client->account_id().value_or("");
  auto waiting = list_account_devices(*client);
  auto* d = find_device(waiting, id);
  if (!d) throw ApiError::not_found("no computer with that id is waiting in your account");
  // The device is copied because the list ends here. An empty invite tells the caller that
  // approve_job will need a pairing code.
  return {*d, match_pending_to_invite(data_dir, account, *d, now_i64())};
}

// Approves by one of two paths: with an invite, its secret and the confirmation are used and a
// pairing code is ignored; without one, the pairing code is required.
void approve_job(const std::filesystem::path& data_dir, const device_records::Device& device,
                 const std::optional<StoredInvite>& invite, const std::string& confirmation,
                 const std::optional<std::string>& pairing_code) {
  auto client = signed_in_account_client(data_dir);
  if (!invite) {
    if (!pairing_code) throw ApiError::internal("no approval path");
    mapped([&] { client->approve_with_pairing_code(device, *pairing_code); });
    return;
  }
  // The invite has been in the caller's hands since the lookup, so its fields are compared once
  // more before the secret is used.
  auto checked = check_stored_invite(*invite);
  if (!checked) throw ApiError::internal("the stored invite is damaged");
  mapped([&] { client->approve_invited(device, checked->first, confirmation); });
  // Comes after the approval, so a refused one keeps its match and can be tried again.
  forget_inflight_entry(data_dir, device.id);
  remove_invite(data_dir, *invite);
}

DevicesAnswer devices_job(const std::filesystem::path& data_dir) {
  auto client = signed_in_account_client(data_dir);
  DevicesAnswer out;
  out.entries = account_device_entries(*client);
  out.account_id = client->account_id().value_or("");
  out.device_id = client->device_id();
  return out;
}

void signout_job(const std::filesystem::path& data_dir) {
  try {
    // Has to come before the clean-up, which deletes the state that the client is opened from. Not
    // being signed in ends in the same catch, so local data is cleared in that case too.
    signed_in_account_client(data_dir)->logout();
  } catch (const std::exception&) {
    // Signing out goes on without the service.
  }
  forget_account_state(data_dir);
}

std::pair<std::optional<DeviceKeys>, std::string> device_keys_job(const std::filesystem::path& data_dir) {
  // Uses account_client directly, so the keys are available without a session, and a failure is
  // returned as text instead of thrown.
  auto [client, failure] = account_client(data_dir);
  if (!client) return {std::nullopt, failure};
  return {client->device_keys(), {}};
}

std::pair<std::string, std::size_t> cloud_approver_lookup_job(const std::filesystem::path& data_dir) {
  auto [client, failure] = account_client(data_dir);
  if (!client) throw ApiError::unavailable(failure);
  VerifiedRoster roster;
  try {
    // A single try: a "replay" answer is not repeated here but reported as unavailable like other
    // failures.
    roster = fetch_account_devices_once(*client);
  } catch (const NetError& e) {
    throw ApiError::unavailable(fmt::format("the account's computer list could not be read and verified: {}", e.what()));
  }
  auto root = client->pinned_root().value_or("");
  const device_records::Device* cloud = nullptr;
  for (const auto& d : roster.devices) {
    // Name and system alone do not decide; the entry must also be in the verified list and
    // approved by the pinned root. The first one that fits is taken.
    if (d.os == "cloud" && d.name == "V8 Edizu" && d.approver && *d.approver == root) {
      cloud = &d;
      break;
    }
  }
  if (!cloud) {
    throw ApiError::not_found(
        "V8 Edizu is not an approved computer of this account (never added, or already revoked)");
  }
  // Counts the computers that this one approved itself. If it has id C and two entries name C as
  // approver, the answer is C with 2.
  auto count = static_cast<std::size_t>(std::count_if(roster.devices.begin(), roster.devices.end(), [&](const auto& d) {
    return d.approver && *d.approver == cloud->id;
  }));
  return {cloud->id, count};
}

void cloud_approver_revoke_job(const std::filesystem::path& data_dir, const std::string& id) {
  auto [client, failure] = account_client(data_dir);
  if (!client) throw ApiError::unavailable(failure);
  try {
    // A refusal is reported as unavailable with the service's text, without the finer kinds that
    // account_service_error would give.
    client->revoke_device(id);
  } catch (const NetError& e) {
    throw ApiError::unavailable(fmt::format("the account service refused: {}", e.what()));
  }
}

}  // namespace j8::z8uze::account
