/*
 * Makes this computer the home of a new account in one blocking pass. It first refuses if an
 * account state or a home store is already there, then makes a client with fresh keys, opens a
 * store, enrols the device in it and writes the resulting session to the state file. The client is
 * then opened again from that file, and its keys are used to open the home on the store. Each step
 * needs the result of the one before, and the failures caught or checked here come back as a
 * sentence.
 */
#include "j8/daemon/connect/home_service.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/device_records/client_state.hpp"
#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "remote/net/j8home/devices.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/j8home/store.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/codes.hpp"

namespace j8::daemon::connect {

std::variant<HomeSetup, std::string> create_home_account(const std::filesystem::path& data_dir,
                                                         std::uint16_t home_port, const std::string& name,
                                                         const std::string& os) {
  if (!z8uze::valid_device_name(name)) return std::string("that is not a usable name for this computer");
  auto state_file = data_dir / z8uze::kStateFileName;
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling symbolic link also counts as an
  // existing account.
  if (std::filesystem::exists(std::filesystem::symlink_status(state_file, ec))) {
    return std::string("this computer already belongs to an J8 account; sign out first");
  }
  auto folder = data_dir / "home";
  if (std::filesystem::exists(std::filesystem::symlink_status(folder / "home.db", ec))) {
    return std::string("a home store already exists on this computer");
  }

  // The client's server is loopback at home_port, so this computer's account client calls the home
  // on the same machine.
  auto fresh = z8uze::Client::create(fmt::format("http://127.0.0.1:{}", home_port), name);
  std::shared_ptr<home::HomeStore> store;
  try {
    std::filesystem::create_directories(folder);
    // Replaces whatever the umask gave, so group and others have no access before the store puts
    // its first file here.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    store = home::HomeStore::open(folder, home::direct::home_options());
  } catch (const std::exception& e) {
    return fmt::format("cannot create the home store: {}", e.what());
  }
  // As the wire would carry it: the store reads numbers as they parse.
  auto descriptor = boost::json::parse(j8::json::write_compact(fresh->device_descriptor(os)));
  auto enrolment = home::check_enrolment(descriptor);
  if (auto* code = std::get_if<std::string>(&enrolment)) {
    return fmt::format("cannot create the account: {}", *code);
  }
  home::CreatedAccount created;
  try {
    created = store->create_account(std::get<home::EnrolmentRequest>(enrolment), "127.0.0.1");
  } catch (const std::exception& e) {
    return fmt::format("cannot create the account: {}", e.what());
  }
  device_records::Session session;
  try {
    session = z8uze::session_from_answer(boost::json::value(created.session), created.account);
  } catch (const std::exception& e) {
    return fmt::format("unexpected session from the home store: {}", e.what());
  }
  std::string owner_id = fresh->device_id();
  device_records::State state = fresh->state();
  state.session = session;
  // The owner is its own root: the device enrolled first is the one this state names as the
  // account's root.
  state.root = owner_id;
  try {
    fs::write_state_file(state_file, device_records::state_json(state));
  } catch (const std::exception& e) {
    return fmt::format("cannot write the account state: {}", error_chain(e));
  }
  std::shared_ptr<z8uze::Client> client;
  try {
    // Opened from the file instead of reusing `fresh`, so the keys handed to the home below are
    // the ones that were really persisted.
    client = z8uze::Client::open(state_file, "", "");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  auto keys = client->device_keys();
  home::direct::OwnerKeys owner{keys.identity(), keys.x_secret(), keys.x_seq()};
  auto home = home::direct::home_account(store, owner);
  if (!home) return std::string("the home store does not belong to this device");
  home->load_cloud_merge(data_dir);
  return HomeSetup{created.account, owner_id, client->device_check_code(), home};
}

}  // namespace j8::daemon::connect
