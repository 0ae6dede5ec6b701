/*
 * Forms the context texts that wrap attaches to a failed file, network or keystore operation. The
 * functions only format their arguments and never touch the object they name, so they can run
 * after the operation has failed.
 */
#include "base/records/error_context.hpp"

#include <fmt/format.h>

namespace j8::records::context {

std::string creating(const std::filesystem::path& path) { return "creating " + path.string(); }
std::string opening(const std::filesystem::path& path) { return "opening " + path.string(); }
std::string inspecting(const std::filesystem::path& path) { return "inspecting " + path.string(); }
std::string opening_audit_log(const std::filesystem::path& path) { return "opening audit log " + path.string(); }
std::string cannot_stat(const std::filesystem::path& path) { return "cannot stat " + path.string(); }
std::string cannot_create(const std::filesystem::path& path) { return "cannot create " + path.string(); }
std::string reading(const std::filesystem::path& path) { return "reading " + path.string(); }
// As an overload of reading this would make a call with a string literal ambiguous between path
// and string_view.
std::string reading_url(std::string_view url) { return fmt::format("reading {}", url); }
// Service "app" and user "main" give "saving app/main in the OS keystore"; the stored value is not
// part of the text.
std::string saving_in_keystore(std::string_view service, std::string_view user) {
  return fmt::format("saving {}/{} in the OS keystore", service, user);
}
std::string downloading(std::string_view url) { return fmt::format("downloading {}", url); }
std::string fetching(std::string_view url) { return fmt::format("fetching {}", url); }

}  // namespace j8::records::context
