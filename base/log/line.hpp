// The text of one log line, the same for every sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/log/log.hpp"

namespace j8::log {

// "2026-12-16T01:27:57.123456Z" (UTC, microseconds).
void append_timestamp(std::string& out, std::chrono::system_clock::time_point t);

// "TRACE", "DEBUG", " INFO", " WARN" or "ERROR".
std::string_view level_column(Level level) noexcept;

// "<time> <level> <target>: <message>[ name=value...]\n", with each field in
// the form its Field writes it.
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, const Field* fields, std::size_t nfields);

}  // namespace j8::log
