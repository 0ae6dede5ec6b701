// The daemon's names for the canonical path forms, which live in j8/protect
// so that the desktop app's transfers judge paths the same way.
#pragma once

#include "j8/protect/paths.hpp"

namespace j8::daemon::security {
using protect::canonicalize_destination;
using protect::canonicalize_loose;
using protect::Canonicalizer;
using protect::LoosePath;
using protect::mtime_of;
using protect::path_compare_key;
}  // namespace j8::daemon::security
