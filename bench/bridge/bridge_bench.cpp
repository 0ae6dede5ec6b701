// The bridge's two speeds, driven as the page drives them (through the
// command table), against this computer's daemon on 127.0.0.1:7313:
//   j8_bench_bridge info N      N sequential daemon_call GET /v1/info
//   j8_bench_bridge terminal F  `cat F` typed into /v1/terminal through
//                               ws_open; the output counted until its end
//                               marker
// Each prints the seconds it took on one line.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include <boost/json.hpp>

#include "app/bridge/bridge.hpp"
#include "app/core/command.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "platform/keystore.hpp"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kOrigin = "j8remote-app://localhost";
constexpr std::string_view kEnd = "BRIDGE-BENCH-END";

// Decodes the terminal's output as it comes and watches for the marker.
struct CountingPage : j8::app::Page {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::string tail;
  bool ended = false;
  void emit(std::string_view, json::value) override {}
  void channel_message(std::uint64_t, std::uint64_t, json::value m) override {
    const json::object& o = m.as_object();
    if (o.at("kind") != "binary") {
      if (o.at("kind") == "close") finish();
      return;
    }
    // The page's share kept small: the length from the Base64 text, and only
    // its last characters decoded to look for the marker.
    std::string_view b64 = o.at("data").as_string();
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    std::size_t tail_chars = std::min<std::size_t>(b64.size(), 32);
    auto last = j8::crypto::base64_decode(b64.substr(b64.size() - tail_chars));
    std::lock_guard lock(mutex);
    bytes += b64.size() / 4 * 3 - pad;
    ++messages;
    if (last) tail.append(reinterpret_cast<const char*>(last->data()), last->size());
    if (tail.find(kEnd) != std::string::npos) {
      ended = true;
      cv.notify_all();
    }
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  void finish() {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }
};

struct NoDialogs : j8::app::Dialogs {
  boost::asio::awaitable<bool> confirm(j8::app::Confirmation) override { co_return false; }
};

j8::app::Outcome call(const j8::app::CommandTable& t, j8::app::AppContext& app, std::string_view name, json::object a) {
  std::promise<j8::app::Outcome> done;
  t.dispatch({"main", kOrigin, true}, name, std::move(a), app, [&](j8::app::Outcome o) { done.set_value(std::move(o)); });
  return done.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s info N | terminal FILE\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  j8::async::Runtime runtime;
  CountingPage page;
  NoDialogs dialogs;
  j8::app::AppContext app{&runtime, &page, &dialogs};
  j8::app::bridge::Bridge bridge(app, {j8::platform::memory_keystore(), nullptr});
  j8::app::CommandTable table(kOrigin);
  bridge.register_commands(table);
  auto started = Clock::now();
  if (mode == "info") {
    // Each call is dispatched from the answer of the one before, on the
    // runtime: the bridge's own cost, without a hop to a main loop.
    int n = std::atoi(argv[2]);
    json::object req{{"ip", "local"}, {"method", "GET"}, {"path", "/v1/info"}};
    std::promise<std::string> all_done;
    std::function<void(int)> next = [&](int i) {
      if (i == n) {
        all_done.set_value("");
        return;
      }
      table.dispatch({"main", kOrigin, true}, "daemon_call", json::object{{"req", req}}, app,
                     [&, i](j8::app::Outcome out) {
                       if (!out.ok || out.value.at("status") != 200) {
                         all_done.set_value(out.ok ? json::serialize(out.value) : out.error);
                         return;
                       }
                       next(i + 1);
                     });
    };
    next(0);
    std::string failed = all_done.get_future().get();
    if (!failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
      return 1;
    }
  } else {
    auto opened = call(table, app, "ws_open",
                       json::object{{"ip", "local"}, {"path", "/v1/terminal?shell=/bin/sh&cols=200&rows=50"},
                                    {"onEvent", json::object{{"channel", 1}}}});
    if (!opened.ok) {
      std::fprintf(stderr, "ws_open: %s\n", opened.error.c_str());
      return 1;
    }
    // The marker is split in the typed line, which the shell echoes.
    std::string line = "stty -echo; cat '" + std::string(argv[2]) + "'; echo BRIDGE-BENCH-''END\n";
    started = Clock::now();
    call(table, app, "ws_send",
         json::object{{"id", opened.value}, {"kind", "binary"},
                      {"data", j8::crypto::base64_encode(j8::crypto::as_bytes(std::string_view(line)))}});
    std::unique_lock lock(page.mutex);
    page.cv.wait(lock, [&] { return page.ended; });
    std::fprintf(stderr, "%llu bytes of output in %llu messages\n", static_cast<unsigned long long>(page.bytes),
                 static_cast<unsigned long long>(page.messages));
  }
  std::printf("%.3f\n", std::chrono::duration<double>(Clock::now() - started).count());
  bridge.shutdown();
  return 0;
}
