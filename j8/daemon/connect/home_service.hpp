// The owner's set-up of Z8 Idadar: this computer becomes the home of a new
// account, served from its own home store. Blocking (keys, SQLite, files);
// the account API runs it on the blocking pool, one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace j8::home::direct {
class DirectHome;
}

namespace j8::daemon::connect {

struct HomeSetup {
  std::string account_id;
  std::string owner_id;
  std::string fingerprint;  // the device check code the person compares
  std::shared_ptr<home::direct::DirectHome> home;
};

// The set-up, or the sentence that says why not. A failure after the
// store was made leaves it (and a written state file) in place, so the
// next try names what exists.
std::variant<HomeSetup, std::string> create_home_account(const std::filesystem::path& data_dir,
                                                         std::uint16_t home_port, const std::string& name,
                                                         const std::string& os);

}  // namespace j8::daemon::connect
