#include "j8/client/approval_notice.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/json/member.hpp"
#include "j8/client/daemon_client.hpp"

namespace j8::client {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The daemon makes the approval as the request arrives: three looks
// within the first seconds find it, and a request held longer for another
// reason costs no more.
constexpr std::chrono::milliseconds kLooks[] = {600ms, 1000ms, 2000ms};

}  // namespace

std::string approval_notice(std::string_view device, std::string_view summary, std::string_view scope,
                            std::string_view id) {
  return fmt::format(
      "  waiting: {} is asking a person to approve: {} [{}]\n"
      "           on {}, run:  j8 approvals approve {}     (to refuse: j8 approvals deny {})\n",
      device, summary, scope, device, id, id);
}

boost::asio::awaitable<void> tell_of_approval(DaemonClient c, std::string path) {
  for (auto pause : kLooks) {
    co_await async::sleep_for(pause);
    bj::value list;
    try {
      list = co_await c.get_json("/v1/approvals", {}, kShortLimit);
    } catch (const std::exception&) {
      co_return;  // not ours to see (another device's approvals), or gone
    }
    if (!list.is_array()) co_return;
    for (const auto& e : list.get_array()) {
      const bj::object* o = e.if_object();
      if (!o || j8::json::member_text(*o, "endpoint") != path) continue;
      std::string line = approval_notice(c.name, j8::json::member_text(*o, "summary"),
                                         j8::json::member_text(*o, "scope"), j8::json::member_text(*o, "id"));
      // Over a progress line on a terminal, in its place.
      if (::isatty(STDERR_FILENO) == 1) line = "\r\x1b[2K" + line;
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      co_return;
    }
  }
}

ApprovalWatch::ApprovalWatch(const async::Executor& ex, const DaemonClient& c, std::string_view target) {
  std::string path(target.substr(0, target.find('?')));
  if (path.starts_with("/v1/approvals")) return;
  task_ = async::spawn_cancellable(ex, tell_of_approval(c, std::move(path)));
}

ApprovalWatch::~ApprovalWatch() {
  if (task_) task_->cancel();
}

}  // namespace j8::client
