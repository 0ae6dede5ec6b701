// Another computer's answers that approval signing reads (its approvers, its
// description and its waiting requests): checked or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/error/error.hpp"
#include "j8/daemon/account/sign_approval.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  using namespace j8::daemon;
  try {
    account::check_listed_as_approver(v, "SELF");
  } catch (const j8::ApiError&) {
  }
  (void)account::display_name(v);
  for (const char* decision : {"approve", "deny"}) {
    try {
      http::SignApprovalBody body{"DEV", "0123456789ab", decision};
      (void)account::plan_approval_signature(body, "SELF", "that computer", v, 1'900'000'000);
    } catch (const j8::ApiError&) {
    }
  }
  return 0;
}
