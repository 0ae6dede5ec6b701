// What a command says while its request waits for a person: the daemon
// holds the request as a pending approval, and the person at that device
// (or anyone who may decide there) is told how to answer it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"

namespace j8::client {

struct DaemonClient;

// The two lines, each ending in a line break:
// "  waiting: <device> is asking a person to approve: <summary> [<scope>]"
// "           on <device>, run:  j8 approvals approve <id>     (to refuse: j8 approvals deny <id>)"
std::string approval_notice(std::string_view device, std::string_view summary, std::string_view scope,
                            std::string_view id);

// Looks, soon after a request to `path` (no query) went to `c`, whether the
// daemon holds an approval for it, and prints the notice on standard error
// once. Ends by itself after a few looks; cancel it when the request ends.
boost::asio::awaitable<void> tell_of_approval(DaemonClient c, std::string path);

// Runs tell_of_approval beside a request and ends it with the request.
class ApprovalWatch {
 public:
  ApprovalWatch(const async::Executor& ex, const DaemonClient& c, std::string_view target);
  ~ApprovalWatch();
  ApprovalWatch(const ApprovalWatch&) = delete;
  ApprovalWatch& operator=(const ApprovalWatch&) = delete;

 private:
  std::optional<async::TaskHandle> task_;
};

}  // namespace j8::client
