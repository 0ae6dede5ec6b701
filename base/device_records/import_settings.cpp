/*
 * Reads import settings from parsed JSON through the shared records' member table.
 */
#include "base/device_records/import_settings.hpp"

namespace j8::device_records {

ImportSettings read_import_settings(const boost::json::value& v) { return json::from_value<ImportSettings>(v); }

}  // namespace j8::device_records
