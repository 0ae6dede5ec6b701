// Installs the process's log filter and sink. Include only where the process
// starts; everything else includes base/log/log.hpp.
#pragma once

#include <filesystem>
#include <optional>

namespace j8::log {

// The environment variable that holds the filter (see base/log/filter.hpp).
inline constexpr const char* filter_variable = "J8_LOG";

// Call once, before the first event. The filter comes from J8_LOG ("info"
// when unset or unusable). Without a log file events go to standard error.
// With one, its folder is created and the file opened for appending; when it
// cannot be opened, "warning: cannot open log file <path>: <error>" goes to
// standard error and events go there too. Never fails.
void init_logging(std::optional<std::filesystem::path> log_file);

}  // namespace j8::log
