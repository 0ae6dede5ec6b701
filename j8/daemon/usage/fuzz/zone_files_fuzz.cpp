// Zone files: any bytes read as rules or are refused, and the rules read
// answer for every instant and local time without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "j8/daemon/usage/tzif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rules = j8::daemon::usage::parse_zone_rules(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rules) return 0;
  // From year 1 to year 9999, the range the usage replies use.
  for (std::int64_t t : {-62'135'596'800LL, -1LL, 0LL, 1'782'941'400LL, 4'102'444'800LL, 253'402'300'799LL}) {
    (void)j8::daemon::usage::utc_offset(*rules, t);
    (void)j8::daemon::usage::local_offset(*rules, t);
  }
  return 0;
}
