/*
 * Lists a JSON object's members as texts without printing nested or numeric values:
 * {"a":"x","b":3} gives "a=x" and "b=?", and an empty object gives an empty vector.
 */
#include "j8/daemon/account/list_builders.hpp"

#include <boost/json/object.hpp>

namespace j8::daemon::account {

std::vector<std::string> format_object_pairs(const boost::json::object& members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    std::string text(m.key());
    text += '=';
    text += m.value().is_string() ? std::string_view(m.value().get_string()) : std::string_view("?");
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace j8::daemon::account
