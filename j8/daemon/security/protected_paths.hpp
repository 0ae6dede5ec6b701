// The daemon's names for the protected places, which live in j8/protect so
// that the desktop app's transfers refuse the same places.
#pragma once

#include "j8/protect/protected_paths.hpp"
#include "j8/daemon/security/paths.hpp"

namespace j8::daemon::security {
using protect::FolderChecks;
using protect::looks_like_short_name;
using protect::NamedFolderRow;
using protect::protected_file_kind;
using protect::ProtectedPaths;
using protect::ProtectedPathsEnv;
using protect::ProtectedRow;
using protect::WriteKind;
using protect::WriteVerdict;
}  // namespace j8::daemon::security
