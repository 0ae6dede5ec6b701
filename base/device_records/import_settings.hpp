// The conversation import's settings, read from a parsed JSON value (the
// settings update merges the request into the current settings first). The
// record and its member table are the shared records library's.
#pragma once

#include <boost/json/value.hpp>

#include "base/records/import_settings.hpp"

namespace j8::device_records {

using records::ImportSettings;
using records::SourceSwitches;

// Throw json::ReadError.
ImportSettings read_import_settings(const boost::json::value& v);

}  // namespace j8::device_records
