#include "j8/client/keystore_rename.hpp"

#include <exception>

#include "base/error/error.hpp"

namespace j8::client {

namespace {

std::string text_of(std::exception_ptr e) { return error_chain(e); }

}  // namespace

std::string_view rename_kind_name(RenameKind k) {
  switch (k) {
    case RenameKind::neither: return "neither";
    case RenameKind::only_new: return "only-new";
    case RenameKind::migrated: return "migrated";
    case RenameKind::old_removed: return "old-removed";
    case RenameKind::new_won: return "new-won";
    case RenameKind::old_kept: return "old-kept";
    case RenameKind::write_failed: return "write-failed";
    case RenameKind::verify_failed: return "verify-failed";
    case RenameKind::new_unreadable: return "new-unreadable";
  }
  return "neither";
}

bool rename_kind_ok(RenameKind k) { return static_cast<int>(k) <= static_cast<int>(RenameKind::new_won); }

std::optional<std::string> keystore_replace(const KeystoreOps& ks, const std::string& old_service,
                                            const std::string& new_service, const std::string& user,
                                            const std::string& secret) {
  ks.write(new_service, user, secret);
  auto back = ks.read(new_service, user);
  if (!back || *back != secret)
    throw j8::Error("the new keystore entry did not read back the value just written; the old entry was left alone");
  try {
    ks.remove(old_service, user);
  } catch (...) {
    return text_of(std::current_exception());
  }
  return std::nullopt;
}

RenameOutcome keystore_rename(const KeystoreOps& ks, const std::string& old_service, const std::string& new_service,
                              const std::string& user) {
  std::optional<std::string> fresh;
  try {
    fresh = ks.read(new_service, user);
  } catch (...) {
    std::string note = text_of(std::current_exception());
    auto old = ks.read(old_service, user);  // its failure is the failure
    return {old, note, RenameKind::new_unreadable};
  }
  std::optional<std::string> old;
  try {
    old = ks.read(old_service, user);
  } catch (...) {
    if (!fresh) throw;
    return {fresh, text_of(std::current_exception()), RenameKind::old_kept};
  }
  if (!fresh && !old) return {std::nullopt, std::nullopt, RenameKind::neither};
  if (fresh && !old) return {fresh, std::nullopt, RenameKind::only_new};
  if (fresh && old) {
    try {
      ks.remove(old_service, user);
    } catch (...) {
      return {fresh, text_of(std::current_exception()), RenameKind::old_kept};
    }
    return {fresh, std::nullopt, *fresh == *old ? RenameKind::old_removed : RenameKind::new_won};
  }
  try {
    ks.write(new_service, user, *old);
  } catch (...) {
    return {old, text_of(std::current_exception()), RenameKind::write_failed};
  }
  bool same = false;
  try {
    auto back = ks.read(new_service, user);
    same = back && *back == *old;
  } catch (...) {
  }
  if (!same) {
    std::string note = "the new entry did not read back the same value";
    try {
      ks.remove(new_service, user);
    } catch (...) {
      note += "; rolling it back also failed: " + text_of(std::current_exception());
    }
    return {old, note, RenameKind::verify_failed};
  }
  try {
    ks.remove(old_service, user);
  } catch (...) {
    return {old, text_of(std::current_exception()), RenameKind::old_kept};
  }
  return {old, std::nullopt, RenameKind::migrated};
}

}  // namespace j8::client
