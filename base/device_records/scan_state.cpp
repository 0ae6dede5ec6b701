#include "base/device_records/scan_state.hpp"

namespace j8::device_records {

}  // namespace j8::device_records
