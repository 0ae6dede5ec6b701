/*
 * Holds the public keys that may approve requests, in memory and in a JSON file under an integrity
 * tag. open loads the file once; readers then go through current(), which reloads it when its time
 * has changed. add, add_owner and remove change a copy from current() and pass the whole list to
 * save, which signs and writes it before replacing the one in memory. When a reload is refused,
 * current() writes back the keys it still holds.
 */
#include "j8/daemon/security/approver_keys.hpp"

#include <boost/json/parse.hpp>
#include <sodium.h>
#include <fmt/format.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/integrity.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/security/time_text.hpp"
#include "platform/machine_kind.hpp"
#include "j8/daemon/security/paths.hpp"

namespace j8::daemon::security {

namespace {

constexpr std::string_view kApproversLog = "j8::daemon::approvers";
constexpr auto kApproversLookEvery = std::chrono::milliseconds(500);

// A point on the curve, canonical and not of small order: strict signature
// verification refuses every other key, so it could never approve anything.
bool valid_ed25519(std::span<const std::uint8_t> key) {
  // The length test must come first: libsodium reads 32 bytes from the pointer whatever the span's
  // size.
  return key.size() == 32 && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace

// save signs this text and load rebuilds it from the parsed keys, so the file's own spacing does
// not matter. Changing the member order or format makes files already signed fail the check.
std::string write_approvers_json(const std::vector<ApproverKey>& keys) {
  ApproversFile f{keys, std::nullopt};
  return json::to_json(f);
}

std::variant<std::array<std::uint8_t, 32>, std::string> parse_public_key(std::string_view text) {
  auto bytes = crypto::base64_decode(text::trim_white_space(text));
  if (!bytes) return std::string("public key is not valid base64");
  if (bytes->size() != 32) return fmt::format("public key must be 32 bytes, got {}", bytes->size());
  if (!valid_ed25519(*bytes)) return std::string("not a valid ed25519 public key");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<std::string> validate_approver_label(std::string_view label) {
  std::size_t n = text::count_chars(label);
  if (n < 1 || n > 64) return std::string("label must be 1 to 64 characters");
  for (char32_t c : text::decode_utf8(label)) {
    // Refuses U+0000 to U+001F and U+007F to U+009F; U+0020 and U+00A0 pass.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::string("label must not contain control characters");
  }
  return std::nullopt;
}

ApproverKeyInfo approver_key_info(const ApproverKey& k) {
  auto raw = crypto::base64_decode(k.pubkey).value_or(crypto::Bytes{});
  return {crypto::key_fingerprint(raw), k.pubkey, k.label, k.added_at, k.device_id};
}

ApproverLoad ApproverKeys::load(const std::filesystem::path& path, const StateIntegrity* key, bool key_is_new,
                                IntegrityWarnings& warnings) {
  ApproverLoad out;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    // A FIFO or a folder in the file's place is said, not taken for none.
    try {
      fs::check_state_file_kind(path, fs::Links::follow);
    } catch (const std::exception& e) {
      log::error(kApproversLog, "{}; ignoring approver keys (no remote approvals possible)", error_chain(e));
    }
    return out;
  }
  // Taken before the contents are read, so a write landing in between leaves a different time and
  // a later look reloads the file.
  auto mtime = mtime_of(path);
  // A file that fails the size, privacy or parsing step leaves kept and stored empty. Under an
  // older key it then counts as untagged and, unless it is zero bytes long, is moved aside.
  std::vector<ApproverKey> kept;
  std::optional<std::string> stored;
  if (size > kMaxApproversFileBytes) {
    log::error(kApproversLog, "{} is too large; ignoring approver keys (no remote approvals possible)", path.string());
  } else if (auto why = fs::check_private_path_if_exists(path)) {
    log::error(kApproversLog, "{} is not trusted ({}); ignoring approver keys (no remote approvals possible)", path.string(),
               *why);
  } else {
    try {
      // Never waits on what has taken the file's place since it was measured.
      auto text = fs::read_state_file(path, fs::Links::refuse, kMaxApproversFileBytes);
      if (text) {
        auto doc = boost::json::parse(*text);
        auto file = json::from_value<ApproversFile>(doc);
        stored = file.integrity;
        for (auto& k : file.keys) {
          // Surplus and invalid keys are dropped before the tag check, which covers only what was
          // kept: a tag made over 17 keys does not match.
          if (kept.size() == kMaxApproverKeys) break;
          if (std::holds_alternative<std::array<std::uint8_t, 32>>(parse_public_key(k.pubkey))) kept.push_back(k);
        }
      }
    } catch (const std::exception& e) {
      log::error(kApproversLog, "{} is unreadable ({}); no remote approvals possible until fixed", path.string(),
                 error_chain(e));
    }
  }
  if (!key) {
    out.keys = std::move(kept);
    out.mtime = mtime;
    return out;
  }
  std::string reason;
  if (!stored) {
    // A key created just now cannot have signed an earlier file, so an untagged one is adopted and
    // open signs it. current() passes false, so a later untagged file is refused.
    if (key_is_new) {
      out.keys = std::move(kept);
      out.mtime = mtime;
      out.write_back = true;
      return out;
    }
    reason = "it has no integrity tag: it was written outside J8";
  } else if (verify_integrity_tag(*key, crypto::kApproversTagLabel, write_approvers_json(kept), *stored)) {
    out.keys = std::move(kept);
    out.mtime = mtime;
    return out;
  } else {
    reason = "its integrity tag does not match: it was changed outside J8";
  }
  // A zero-byte file has no content to set aside, so it gives an empty list without a warning.
  if (kept.empty() && size == 0) {
    out.mtime = mtime;
    return out;
  }
  warnings.push({integrity_warning_time_now(), reason, move_aside(path), "approvers", path.string()});
  out.refused = true;
  return out;
}

// The look timer starts here, so for the first 500 ms current() serves what open loaded without
// touching the file.
ApproverKeys::ApproverKeys(std::filesystem::path path, std::shared_ptr<const StateIntegrity> key)
    : path_(std::move(path)), key_(std::move(key)), last_check_(std::chrono::steady_clock::now()) {}

// The object exists before the load so that a refusal's warning lands in its own list. If signing
// fails, the keys already set stay in force.
std::unique_ptr<ApproverKeys> ApproverKeys::open(std::filesystem::path path, std::shared_ptr<const StateIntegrity> key) {
  std::unique_ptr<ApproverKeys> k(new ApproverKeys(std::move(path), std::move(key)));
  auto l = load(k->path_, k->key_.get(), k->key_ && k->key_->created, k->warnings_);
  k->keys_ = l.keys;
  k->mtime_ = l.mtime;
  if (l.write_back) {
    try {
      k->save(l.keys);
    } catch (const std::exception& e) {
      log::error(kApproversLog, "could not sign {}: {}", k->path_.string(), error_chain(e));
    }
  }
  return k;
}

std::vector<ApproverKey> ApproverKeys::current() {
  {
    std::shared_lock lock(mu_);
    if (std::chrono::steady_clock::now() - last_check_ < kApproversLookEvery) return keys_;
  }
  auto mtime = mtime_of(path_);
  bool write_back = false;
  std::vector<ApproverKey> keys;
  {
    std::unique_lock lock(mu_);
    last_check_ = std::chrono::steady_clock::now();
    // An older time counts as a change too, and so does a file that appears or disappears; one
    // that is gone gives an empty list.
    bool changed = mtime_ ? mtime != mtime_ : mtime.has_value();
    if (changed) {
      auto l = load(path_, key_.get(), false, warnings_);
      if (key_ && l.refused) {
        write_back = true;
      } else {
        keys_ = std::move(l.keys);
        mtime_ = l.mtime;
      }
    }
    keys = keys_;
  }
  // save takes the same non-recursive mutex, so it must wait until the block above has released it
  // and works on the copy.
  if (write_back) {
    try {
      save(keys);
    } catch (const std::exception& e) {
      log::error(kApproversLog, "could not write the approver keys back after refusing an outside edit: {}", error_chain(e));
    }
  }
  return keys;
}

std::vector<ApproverKeyInfo> ApproverKeys::snapshot() {
  std::vector<ApproverKeyInfo> out;
  for (const auto& k : current()) out.push_back(approver_key_info(k));
  return out;
}

// An entry without a device id never matches, since an empty optional is unequal to any string.
std::optional<ApproverKeyInfo> ApproverKeys::find(std::string_view device_id) {
  for (const auto& k : current()) {
    if (k.device_id == device_id) return approver_key_info(k);
  }
  return std::nullopt;
}

void ApproverKeys::save(std::vector<ApproverKey> keys) {
  if (!key_) {
    throw Error(fmt::format(
        "approver keys are changed through the J8 daemon on this machine (it asks you to confirm with {}); start it "
        "with `j8 daemon` or `j8 service install`, then run this again",
        platform::sign_in_choices(platform::kThisMachine, "your password")));
  }
  ApproversFile f{keys, integrity_tag(*key_, crypto::kApproversTagLabel, write_approvers_json(keys))};
  fs::write_state_file(path_, json::write_pretty(json::to_value(f)));
  // Memory changes only after the write succeeds, so a throw before this leaves the old keys in
  // force. Recording the file's new time keeps the next look from reloading it.
  std::unique_lock lock(mu_);
  keys_ = std::move(keys);
  mtime_ = mtime_of(path_);
  last_check_ = std::chrono::steady_clock::now();
}

// The parsed key is encoded again, so space around the input cannot make a second entry for the
// same key.
ApproverKeyInfo ApproverKeys::add(std::string_view pubkey_text, std::string_view label) {
  auto parsed = parse_public_key(pubkey_text);
  if (auto* m = std::get_if<std::string>(&parsed)) throw ApiError::bad_request(*m);
  if (auto m = validate_approver_label(label)) throw ApiError::bad_request(*m);
  std::string pubkey = crypto::base64_encode(std::get<0>(parsed));
  auto keys = current();
  auto it = std::find_if(keys.begin(), keys.end(), [&](const ApproverKey& k) { return k.pubkey == pubkey; });
  if (it != keys.end()) {
    it->label = std::string(label);
  } else if (keys.size() >= kMaxApproverKeys) {
    throw ApiError::bad_request(
        fmt::format("at most {} approver keys can be registered; remove one first", kMaxApproverKeys));
  } else {
    keys.push_back({pubkey, std::string(label), rfc3339_utc_seconds(std::chrono::system_clock::now()), std::nullopt});
  }
  save(keys);
  for (const auto& k : current()) {
    if (k.pubkey == pubkey) return approver_key_info(k);
  }
  throw Error("key vanished after writing");
}

// The device id is itself the key in base64url. As standard base64 it matches an entry that add
// made for the same key, which gains the device id and keeps its label.
ApproverKeyInfo ApproverKeys::add_owner(std::string_view device_id, std::string_view device_name) {
  auto raw = crypto::base64url_decode(device_id);
  if (!raw) throw ApiError::bad_request("device id is not base64url");
  if (raw->size() != 32 || !valid_ed25519(*raw)) throw ApiError::bad_request("not a valid ed25519 device key");
  std::string name;
  for (char32_t c : text::decode_utf8(device_name)) {
    if (c >= 0x20 && !(c >= 0x7f && c < 0xa0)) text::append_utf8(name, c);
  }
  // The prefix has 13 characters, so with 40 more the label reaches 53 of the 64 allowed; an empty
  // name still gives a valid one.
  std::string label = "owner device " + std::string(text::first_chars(name, 40));
  if (auto m = validate_approver_label(label)) throw ApiError::bad_request(*m);
  std::string pubkey = crypto::base64_encode(*raw);
  auto keys = current();
  auto it = std::find_if(keys.begin(), keys.end(), [&](const ApproverKey& k) { return k.pubkey == pubkey; });
  if (it != keys.end()) {
    it->device_id = std::string(device_id);
  } else if (keys.size() >= kMaxApproverKeys) {
    throw ApiError::bad_request(
        fmt::format("at most {} approver keys can be registered; remove one first", kMaxApproverKeys));
  } else {
    keys.push_back({pubkey, label, rfc3339_utc_seconds(std::chrono::system_clock::now()), std::string(device_id)});
  }
  save(keys);
  for (const auto& k : current()) {
    if (k.pubkey == pubkey) return approver_key_info(k);
  }
  throw Error("key vanished after writing");
}

// Both forms are compared as exact text, so a key must be spelled as stored. When neither matches,
// the file is left alone.
bool ApproverKeys::remove(std::string_view fingerprint_or_key) {
  std::string_view want = text::trim_white_space(fingerprint_or_key);
  auto keys = current();
  auto n = std::erase_if(keys, [&](const ApproverKey& k) {
    return k.pubkey == want || approver_key_info(k).fingerprint == want;
  });
  if (n == 0) return false;
  save(keys);
  return true;
}

}  // namespace j8::daemon::security
