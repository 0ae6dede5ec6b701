/*
 * Builds and signs the documents that carry the owner's account to the account service. One
 * function turns a signed device list into the import document, after checking that the list still
 * matches its statement and holds this computer as an approved root. The other adds the cloud
 * approver to a copy of the list and signs a new statement over it, so its result can go through
 * the first function like any other list. Both hash only approved and revoked devices and must
 * keep the same filter, or the hashes stop matching.
 */
#include "j8/daemon/account/import_document.hpp"

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/text/email.hpp"
#include "j8/daemon/account/account_service.hpp"
#include "remote/net/z8uze/codes.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::daemon::account {

namespace bj = boost::json;

namespace {

// An absent member becomes an explicit null, so the copied objects have the same keys whatever the
// source holds.
bj::value member_or_null(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? *v : bj::value(nullptr);
}

// A missing member and one of another type both give the empty string; callers that must tell them
// apart look at the member themselves.
std::string text_or_empty(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Copies the named members alone, so anything else in the list's revocation stays here. "reason"
// is left out, not set to null, unless it is a string.
bj::value revocation_entry(const bj::object& device) {
  const auto* r = device.if_contains("revocation");
  const auto* ro = r ? r->if_object() : nullptr;
  if (!ro) return nullptr;
  bj::object out;
  out["by"] = member_or_null(*ro, "by");
  out["ts"] = member_or_null(*ro, "ts");
  out["sig"] = member_or_null(*ro, "sig");
  if (const auto* reason = ro->if_contains("reason"); reason && reason->is_string()) out["reason"] = *reason;
  return out;
}

bj::value confirm_entry(const bj::object& device) {
  const auto* c = device.if_contains("confirm");
  const auto* co = c ? c->if_object() : nullptr;
  if (!co) return nullptr;
  bj::object out;
  out["root"] = member_or_null(*co, "root");
  out["by"] = member_or_null(*co, "by");
  out["mac"] = member_or_null(*co, "mac");
  return out;
}

// The entry is built from a fixed set of keys, so other members of the list's device are not sent.
// The caller must have checked "id" first, because at() throws when it is missing.
bj::object import_entry(const bj::object& d, bool revoked) {
  bj::object e;
  e["id"] = d.at("id");
  for (const char* key : {"name", "os", "x_pub", "x_seq", "x_sig"}) e[key] = member_or_null(d, key);
  e["status"] = revoked ? "revoked" : "approved";
  for (const char* key : {"approver", "cert", "created"}) e[key] = member_or_null(d, key);
  // An approved device gets a null revocation even when its record still carries one.
  e["revocation"] = revoked ? revocation_entry(d) : bj::value(nullptr);
  e["confirm"] = confirm_entry(d);
  return e;
}

struct Root {
  std::string key;
  std::string account;
};

std::variant<Root, std::string> root_of(const z8uze::DeviceKeys& keys) {
  // The account id is derived from the root key, so the two cannot disagree; a key without such an
  // id cannot own an account.
  Root r{keys.device_id(), {}};
  auto id = z8uze::key_id(r.key);
  if (!id) return std::string("this computer's key is not an account root");
  r.account = *id;
  return r;
}

}  // namespace

std::variant<bj::object, std::string> import_account_to_service(const bj::object& list,
                                                               const device_records::RosterStatement& statement,
                                                               const z8uze::DeviceKeys& keys,
                                                               const ImportInput& input) {
  auto root = root_of(keys);
  if (auto* why = std::get_if<std::string>(&root)) return *why;
  const auto& [root_key, account] = std::get<Root>(root);
  // Comes before the list is read: the statement must belong to the account that this computer's
  // key signs for.
  if (account != statement.account) return std::string("the device list is for another account than this computer's key");
  if (statement.epoch == 0) return std::string("the device list has no signed epoch yet");
  const auto* devices = list.if_contains("devices");
  if (!devices || !devices->is_array()) return std::string("the device list is malformed");
  bj::array entries;
  for (const auto& v : devices->get_array()) {
    const auto* d = v.if_object();
    // Elements that are not objects, and devices with another status such as a pending one, are
    // skipped without an error. They are not part of the signed hash either.
    if (!d) continue;
    const std::string status = text_or_empty(*d, "status");
    const auto* status_v = d->if_contains("status");
    if (!status_v || !status_v->is_string() || (status != "approved" && status != "revoked")) continue;
    const auto* id = d->if_contains("id");
    if (!id || !id->is_string()) return std::string("a computer has no id");
    const bool revoked = status == "revoked";
    // A revoked device has to bring its revocation along, so one without it stops the whole import
    // instead of being dropped.
    if (revoked) {
      const auto* r = d->if_contains("revocation");
      if (!r || r->is_null())
        return fmt::format("the revoked computer {} has no signed revocation", z8uze::fingerprint(id->get_string()));
    }
    entries.emplace_back(import_entry(*d, revoked));
  }
  // Counts what is left after the skipping: 0 and 101 entries are refused, 1 and 100 pass.
  if (entries.empty() || entries.size() > kMaxImportedComputers) {
    return fmt::format("the roster has {} computers to import (1 to {} are allowed)", entries.size(),
                       kMaxImportedComputers);
  }
  // The hash input is read back from the entries about to be sent, so the comparison covers the
  // outgoing copies and not the source list.
  std::vector<std::pair<std::string, std::string>> hashed;
  bool root_approved = false;
  for (const auto& e : entries) {
    const auto& o = e.get_object();
    hashed.emplace_back(text_or_empty(o, "id"), text_or_empty(o, "status"));
    // The root must be in the list with status "approved"; a revoked entry with the same id does
    // not count.
    root_approved = root_approved || (hashed.back().first == root_key && hashed.back().second == "approved");
  }
  auto hash = z8uze::roster_list_hash(hashed);
  if (!hash || *hash != statement.list_hash) return std::string("the device list changed while it was being read; try again");
  if (!root_approved) return std::string("this computer is not an approved device of its own roster");
  // Without an address the signed text gets an empty string and the document no "email" member, so
  // both sides of the signature describe the same thing.
  std::optional<std::string> email;
  if (input.email) {
    try {
      email = text::check_email(*input.email);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  // Time, epoch, hash and address must be the values put into the document below. rp_id is signed
  // but not sent as a member.
  const std::string text = z8uze::account_import_statement(account, statement.epoch, statement.list_hash,
                                                           input.now_ms, input.rp_id, email.value_or(""));
  bj::object doc;
  doc["bootstrap"] = input.bootstrap;
  doc["account"] = account;
  doc["root"] = root_key;
  doc["epoch"] = statement.epoch;
  doc["ts"] = input.now_ms;
  bj::object st;
  st["account"] = statement.account;
  st["epoch"] = statement.epoch;
  st["list_hash"] = statement.list_hash;
  // The time of the roster statement, which differs from the import's own "ts" above; its
  // signature covers this one.
  st["ts"] = statement.ts;
  st["sig"] = statement.sig;
  doc["statement"] = std::move(st);
  doc["devices"] = std::move(entries);
  doc["import_sig"] = keys.sign_b64(text);
  if (email) doc["email"] = *email;
  return doc;
}

std::variant<RosterImport, std::string> import_account_roster(const bj::object& list,
                                                              const device_records::RosterStatement& statement,
                                                              const z8uze::DeviceKeys& keys,
                                                              const device_records::CloudKeys& cloud,
                                                              std::int64_t now_ms) {
  // The approver's keys are checked before anything is signed for them.
  if (auto bad = verify_x25519_binding(cloud)) return *bad;
  auto root = root_of(keys);
  if (auto* why = std::get_if<std::string>(&root)) return *why;
  const auto& [root_key, account] = std::get<Root>(root);
  if (cloud.ed_pub == root_key) return std::string("V8 Edizu cannot be the owner's own key");
  // Works on a copy of the list; the caller's list stays as it was, also when a later step fails.
  RosterImport out{list, {}, {}};
  auto* devices = out.list.if_contains("devices");
  if (!devices || !devices->is_array()) return std::string("the device list is malformed");
  // Looks at every entry whatever its status, so an approver that was revoked earlier is also
  // refused and not added a second time.
  for (const auto& v : devices->get_array()) {
    const auto* d = v.if_object();
    const auto* id = d ? d->if_contains("id") : nullptr;
    if (id && id->is_string() && id->get_string() == cloud.ed_pub)
      return std::string("V8 Edizu is already in the device list");
  }
  bj::object entry;
  entry["id"] = cloud.ed_pub;
  entry["name"] = kCloudApproverName;
  entry["os"] = kCloudApproverOs;
  entry["x_pub"] = cloud.x_pub;
  entry["x_seq"] = cloud.x_seq;
  entry["x_sig"] = cloud.x_sig;
  entry["status"] = "approved";
  entry["approver"] = root_key;
  // The certificate covers the approver's name, so entry["name"] and this text must use the same
  // constant.
  entry["cert"] = keys.sign_b64(z8uze::approval_text(account, cloud.ed_pub, kCloudApproverName, root_key));
  entry["created"] = now_ms;
  entry["revocation"] = nullptr;
  entry["confirm"] = nullptr;
  devices->get_array().emplace_back(std::move(entry));
  // Hashed after the approver was appended, so the new statement covers it.
  std::vector<std::pair<std::string, std::string>> hashed;
  for (const auto& v : devices->get_array()) {
    const auto* d = v.if_object();
    if (!d) continue;
    const std::string status = text_or_empty(*d, "status");
    if (status == "approved" || status == "revoked") hashed.emplace_back(text_or_empty(*d, "id"), status);
  }
  auto hash = z8uze::roster_list_hash(hashed);
  if (!hash) return std::string("the device list has a duplicate or odd entry");
  // The new list needs a higher epoch than the one it replaces: epoch 7 becomes 8. Of the old
  // statement only the epoch is used.
  auto signed_statement = z8uze::sign_roster_statement(keys.identity(), statement.epoch + 1, *hash, now_ms);
  if (!signed_statement) return z8uze::RosterError{z8uze::RosterErrorKind::Malformed}.message();
  out.statement = std::move(*signed_statement);
  auto delegation = z8uze::sign_delegation(keys.identity(), cloud.ed_pub);
  if (!delegation) return z8uze::RosterError{z8uze::RosterErrorKind::Malformed}.message();
  out.delegation = std::move(*delegation);
  return out;
}

}  // namespace j8::daemon::account
