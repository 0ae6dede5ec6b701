/*
 * Reads a list of displays back from parsed JSON through the DisplayInfo record.
 */
#include "base/records/display.hpp"

namespace j8::records {

std::vector<DisplayInfo> read_display_list(const boost::json::value& v) {
  return json::from_value<std::vector<DisplayInfo>>(v);
}

}  // namespace j8::records
