/*
 * Runs the import's blocking part in one go: it reads the home's statement and list as a pair,
 * adds the approver when one is offered, and builds the document from the result. The caller must
 * be on a thread that may block.
 */
#include "j8/daemon/account/import_jobs.hpp"

#include "remote/net/j8home/direct/home.hpp"

namespace j8::daemon::account {

namespace bj = boost::json;

std::optional<std::pair<device_records::RosterStatement, bj::object>> owner_device_list_job(
    home::direct::DirectHome& home) {
  return home::direct::home_device_list(home, home.owner_id());
}

std::variant<bj::object, std::string> import_job(home::direct::DirectHome& home, const ImportParams& params) {
  auto listed = owner_device_list_job(home);
  if (!listed) return std::string("this computer's device list is not ready; try again");
  auto& [statement, list] = *listed;
  if (!params.cloud) return import_account_to_service(list, statement, params.keys, params.input);
  auto roster = import_account_roster(list, statement, params.keys, *params.cloud, params.input.now_ms);
  if (auto* why = std::get_if<std::string>(&roster)) return *why;
  auto& extended = std::get<RosterImport>(roster);
  // The added approver counts towards the limit, so a list of 100 computers is refused here as
  // 101.
  auto doc = import_account_to_service(extended.list, extended.statement, params.keys, params.input);
  // Added after signing: import_sig does not cover the delegation, which carries its own
  // signature.
  if (auto* o = std::get_if<bj::object>(&doc)) {
    bj::object d;
    d["account"] = extended.delegation.account;
    d["delegate"] = extended.delegation.delegate;
    d["sig"] = extended.delegation.sig;
    (*o)["delegations"] = bj::array{std::move(d)};
  }
  return doc;
}

}  // namespace j8::daemon::account
