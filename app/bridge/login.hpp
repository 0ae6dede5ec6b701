// The e-mail sign-in: `j8 account signin --email=<a> --json` as a child,
// the codes the person types passed to its standard input, its JSON lines
// turned into events on the page's channel. One sign-in per process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/core/command.hpp"

namespace j8::app::bridge {

struct SignIn;  // one running (or ended) sign-in

struct SignInSlot {
  std::mutex mutex;
  std::shared_ptr<SignIn> current;
};

// The address rules of the sign-in (printable ASCII, one local part of at
// most 64 characters, a dotted domain of at most 255, none of "'\<>(),;:[]`).
bool valid_signin_address(std::string_view address);
// "failed" kinds from the child's message.
std::string classify_login_failure(std::string_view message);

void login_start(SignInSlot& slot, std::string email, Channel events);
void login_code(SignInSlot& slot, std::string_view code);
void login_cancel(SignInSlot& slot);
// The exit clean-up: cancels the sign-in and waits for its reader to end
// its child, at most `limit`. Blocking.
void end_sign_in(SignInSlot& slot, std::chrono::milliseconds limit);

}  // namespace j8::app::bridge
