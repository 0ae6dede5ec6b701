// The owner's direct invite: a "j8j3." code that lets one more computer of
// the home network ask to join, and the join listeners that answer it on
// every private address of this computer while its window is open. One
// invite is outstanding at a time; a new one stops the old. An invite whose
// window closes before a computer redeemed it is forgotten with its secret.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/async/runtime.hpp"

namespace j8::home::direct {
class DirectHome;
}

namespace j8::daemon::connect {

// Records the intent and asks the person at this computer to confirm
// `what`; a refusal is thrown as the answer.
using ConfirmStep = std::function<boost::asio::awaitable<void>(std::string what)>;

class DirectInvites : public std::enable_shared_from_this<DirectInvites> {
 public:
  using HomeLookup = std::function<std::shared_ptr<home::direct::DirectHome>()>;
  DirectInvites(std::filesystem::path data_dir, HomeLookup home);
  ~DirectInvites();

  // The reply of POST /v1/account/invite in direct mode: checks that this
  // computer is the home, confirms, makes the code and opens the listeners.
  // Throws ApiError.
  static boost::asio::awaitable<boost::json::object> invite(std::shared_ptr<DirectInvites> self,
                                                            std::optional<std::string> hint, ConfirmStep confirm);

  // The person's sentence of what the invite does.
  static std::string describe(const std::optional<std::string>& hint);

  // Closes the outstanding invite's window and stops its listeners.
  void stop();

  // Whether a window is open now.
  bool join_open() const;

 private:
  struct Outstanding;
  std::shared_ptr<home::direct::DirectHome> require_home() const;
  void install(std::shared_ptr<Outstanding> next);
  std::shared_ptr<Outstanding> take();

  std::filesystem::path data_dir_;
  HomeLookup home_;
  mutable std::mutex mu_;
  std::shared_ptr<Outstanding> current_;
};

}  // namespace j8::daemon::connect
