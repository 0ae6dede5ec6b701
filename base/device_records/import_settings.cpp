#include "base/device_records/import_settings.hpp"

namespace j8::device_records {

ImportSettings read_import_settings(const boost::json::value& v) { return json::from_value<ImportSettings>(v); }

SourceSwitches read_source_switches(const boost::json::value& v) { return json::from_value<SourceSwitches>(v); }

}  // namespace j8::device_records
