// Failures of file, network and keystore operations carry a context that
// names the operation and its object; the cause stays attached (see
// base/error). Shown briefly a wrapped failure is its context alone; in full
// (error_chain) the context, ": " and the cause.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.hpp"

namespace j8::records::context {

// The texts, one per wrapped operation.
std::string creating(const std::filesystem::path& path);    // private folder; update download file
std::string opening(const std::filesystem::path& path);     // a folder checked for being real
std::string inspecting(const std::filesystem::path& path);  // link-level metadata
std::string opening_audit_log(const std::filesystem::path& path);
std::string cannot_stat(const std::filesystem::path& path);
std::string cannot_create(const std::filesystem::path& path);
std::string reading(const std::filesystem::path& path);     // a key file
std::string reading_url(std::string_view url);              // an update check's answer body
std::string saving_in_keystore(std::string_view service, std::string_view user);
std::string downloading(std::string_view url);
std::string fetching(std::string_view url);

// Runs op(); on failure throws j8::Error(make_text()) with the failure as its
// cause. The text is formed only on failure.
template <class MakeText, class Op>
decltype(auto) wrap(MakeText&& make_text, Op&& op) {
  try {
    return std::forward<Op>(op)();
  } catch (...) {
    throw_with_context(make_text());
  }
}

}  // namespace j8::records::context
