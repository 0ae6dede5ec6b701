// Log events: a level, a target (the module path of the code that raises the
// event, such as "j8::daemon::connect"), a message and optional fields.
//
//   j8::log::info("j8::daemon", "listening on {}", addr);
//   j8::log::warn("j8::daemon::files", {j8::log::field("path", p)}, "upload dropped");
//   J8_LOG_DEBUG("j8::daemon", "peer {} sent {} bytes", peer, n);
//
// The level is checked before anything is formatted; the J8_LOG_* macros do
// not even evaluate their arguments when the event is filtered out. Every
// function here may be called from any thread. The filter and the sink are
// installed by init_logging (base/log/init.hpp); until then events go to
// standard error under the filter read from J8_LOG.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace j8::log {

// Severity rises from trace to error.
enum class Level : unsigned char { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// True when an event at `level` for `target` passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// A named value of an event. Numbers and other scalars are copied; any
// other value is referred to and formatted only when the event is written, so
// such a field must not outlive the full expression of the logging call
// (which is how field() is meant to be used).
struct Field {
  std::string_view name;
  const void* ref = nullptr;
  alignas(8) unsigned char scalar[8] = {};
  void (*append)(std::string& out, const Field& f) = nullptr;
};

namespace detail {

// Appends s in double quotes with backslash escapes.
void append_quoted(std::string& out, std::string_view s);

template <class T>
inline constexpr bool stored_by_value =
    std::is_scalar_v<T> && !std::is_pointer_v<T> && sizeof(T) <= sizeof(Field::scalar) &&
    alignof(T) <= alignof(Field);

template <class T>
const T& field_value(const Field& f) {
  if constexpr (stored_by_value<T>) {
    return *std::launder(reinterpret_cast<const T*>(f.scalar));
  } else {
    return *static_cast<const T*>(f.ref);
  }
}

template <class T>
void append_debug(std::string& out, const Field& f) {
  const T& v = field_value<T>(f);
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_quoted(out, std::string_view(v));
  } else if constexpr (requires { v.native(); v.string(); }) {  // std::filesystem::path
    append_quoted(out, v.string());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

template <class T>
void append_display(std::string& out, const Field& f) {
  fmt::format_to(std::back_inserter(out), "{}", field_value<T>(f));
}

template <class T>
Field make_field(std::string_view name, const T& value, void (*append)(std::string&, const Field&)) {
  Field f;
  f.name = name;
  f.append = append;
  if constexpr (stored_by_value<T>) {
    new (f.scalar) T(value);
  } else {
    f.ref = &value;
  }
  return f;
}

void vwrite(Level level, std::string_view target, const Field* fields, std::size_t nfields,
            fmt::string_view format, fmt::format_args args) noexcept;

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  vwrite(level, target, nullptr, 0, f, fmt::make_format_args(args...));
}

template <class... Args>
void write(Level level, std::string_view target, std::initializer_list<Field> fields,
           fmt::format_string<Args...> f, Args&&... args) {
  vwrite(level, target, fields.begin(), fields.size(), f, fmt::make_format_args(args...));
}

}  // namespace detail

// A field written in debug form: text in double quotes with escapes,
// paths as quoted text, numbers and other formattable values as fmt writes them.
template <class T>
Field field(std::string_view name, const T& value) {
  return detail::make_field(name, value, &detail::append_debug<T>);
}

// A field written as fmt writes it, without quotes.
template <class T>
Field display_field(std::string_view name, const T& value) {
  return detail::make_field(name, value, &detail::append_display<T>);
}

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) detail::vwrite(level, target, nullptr, 0, f, fmt::make_format_args(args...));
}

template <class... Args>
void event(Level level, std::string_view target, std::initializer_list<Field> fields,
           fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target))
    detail::vwrite(level, target, fields.begin(), fields.size(), f, fmt::make_format_args(args...));
}

#define J8_LOG_LEVEL_FUNCTION(name)                                                              \
  template <class... Args>                                                                       \
  void name(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {            \
    event(Level::name, target, f, std::forward<Args>(args)...);                                   \
  }                                                                                              \
  template <class... Args>                                                                       \
  void name(std::string_view target, std::initializer_list<Field> fields,                        \
            fmt::format_string<Args...> f, Args&&... args) {                                     \
    event(Level::name, target, fields, f, std::forward<Args>(args)...);                           \
  }
J8_LOG_LEVEL_FUNCTION(trace)
J8_LOG_LEVEL_FUNCTION(debug)
J8_LOG_LEVEL_FUNCTION(info)
J8_LOG_LEVEL_FUNCTION(warn)
J8_LOG_LEVEL_FUNCTION(error)
#undef J8_LOG_LEVEL_FUNCTION

}  // namespace j8::log

// The arguments after the target are evaluated only when the event passes:
// a format string and its arguments, optionally preceded by {fields}.
#define J8_LOG_EVENT(level, target, ...)                                     \
  do {                                                                       \
    const ::std::string_view j8_log_target_ = (target);                      \
    if (::j8::log::enabled(level, j8_log_target_))                           \
      ::j8::log::detail::write(level, j8_log_target_, __VA_ARGS__);          \
  } while (0)
#define J8_LOG_TRACE(target, ...) J8_LOG_EVENT(::j8::log::Level::trace, target, __VA_ARGS__)
#define J8_LOG_DEBUG(target, ...) J8_LOG_EVENT(::j8::log::Level::debug, target, __VA_ARGS__)
#define J8_LOG_INFO(target, ...) J8_LOG_EVENT(::j8::log::Level::info, target, __VA_ARGS__)
#define J8_LOG_WARN(target, ...) J8_LOG_EVENT(::j8::log::Level::warn, target, __VA_ARGS__)
#define J8_LOG_ERROR(target, ...) J8_LOG_EVENT(::j8::log::Level::error, target, __VA_ARGS__)
