#include "j8/daemon/security/checked_path.hpp"

#include "j8/daemon/security/paths.hpp"

namespace j8::daemon::security {

CheckedPath CheckedPath::open(const ProtectedPaths& list, bool exempt, const std::filesystem::path& path,
                              CheckedUse use) {
  CheckedPath c;
  // A read opens what the last name leads to; a write moves its file over
  // the last name, replacing a link there, so only the folder is resolved.
  auto absolute = std::filesystem::absolute(path);
  c.canonical_ = (use == CheckedUse::read ? canonicalize_loose(absolute) : canonicalize_destination(absolute))
                     .path.lexically_normal();
  if (!exempt) {
    switch (use) {
      case CheckedUse::read:
        if (auto r = list.read_refusal(c.canonical_)) throw ProtectedPathError(*r);
        break;
      case CheckedUse::write:
      case CheckedUse::tree_write:
        c.verdict_ = use == CheckedUse::write ? list.write_refusal(c.canonical_) : list.tree_write_refusal(c.canonical_);
        if (c.verdict_.kind == WriteKind::protected_) throw ProtectedPathError(c.verdict_.reason);
        break;
    }
  }

  c.walk_ = j8::fs::FolderWalk::open(c.canonical_);
  return c;
}

}  // namespace j8::daemon::security
