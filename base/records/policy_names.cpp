#include "base/records/policy_names.hpp"

namespace j8::records {

namespace {
template <class E>
E from_name(std::string_view name) {
  auto v = json::parse_enum<E>(name);
  if (!v) throw json::DataError(json::unknown_variant_message<E>(name));
  return *v;
}
}  // namespace

Scope scope_from_name(std::string_view name) { return from_name<Scope>(name); }
Mode mode_from_name(std::string_view name) { return from_name<Mode>(name); }

}  // namespace j8::records
