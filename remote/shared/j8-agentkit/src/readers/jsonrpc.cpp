/*
 * Runs an agent as a child process and exchanges JSON messages with it, one a line. A reader
 * thread cuts the output into lines, decodes them and puts them in the Queue, and request() takes
 * them out until its own answer comes. Both sides share the queue under its mutex and one
 * condition variable, which signals new values, freed room and the end alike. At shutdown the
 * child is ended first, then the reader is told to stop and joined.
 */
#include "remote/shared/j8-agentkit/src/readers/jsonrpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/json.hpp>

#include "base/json/writer.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

AppServerError AppServerError::start(std::string os_text) {
  return AppServerError(Kind::start, "could not start: " + os_text);
}
AppServerError AppServerError::timeout(std::string_view method) {
  return AppServerError(Kind::timeout, std::string(method) + " timed out");
}
AppServerError AppServerError::exited() { return AppServerError(Kind::exited, "the agent exited"); }
// The code goes into the text for people: -32601 with "no such method" reads "error -32601: no
// such method". The text is built before `message` is moved into its own field.
AppServerError AppServerError::rpc(std::int64_t code, std::string message) {
  std::string text = "error " + std::to_string(code) + ": " + message;
  return AppServerError(Kind::rpc, std::move(text), code, std::move(message));
}
AppServerError AppServerError::io(std::string text) { return AppServerError(Kind::io, "io: " + text); }

std::optional<AppServerFrame> decode_app_server_line(std::string_view line) {
  boost::system::error_code ec;
  bj::parse_options po;
  // Boost.JSON stops at a depth of 32 by default. Here values may nest to 128, and a deeper one
  // counts as a parse error.
  po.max_depth = 128;
  bj::value v = bj::parse(line, ec, {}, po);
  if (ec) return std::nullopt;
  AppServerFrame f;
  // The members present decide the kind: {"id":1,"method":"x"} is a request, {"id":1,"result":{}}
  // an answer. Arrays, plain values and objects with neither member stay `other`, so an answer is
  // always an object with an id, which answer_id relies on.
  if (const auto* o = v.if_object()) {
    bool method = o->contains("method"), id = o->contains("id");
    if (method && id) {
      f.kind = AppServerFrame::Kind::request;
    } else if (method) {
      f.kind = AppServerFrame::Kind::notification;
    } else if (id) {
      f.kind = AppServerFrame::Kind::answer;
    }
  }
  f.value = std::move(v);
  return f;
}

namespace {

// The id of an answer as a signed 64-bit number, when it is a JSON integer.
std::optional<std::int64_t> answer_id(const bj::value& v) {
  const bj::value& id = v.as_object().at("id");
  if (id.is_int64()) return id.get_int64();
  if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(id.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

bj::value app_server_answer_result(const bj::value& answer) {
  const auto& o = answer.as_object();
  // An error wins over a result when both are there. Without an integer code that fits, the code
  // stays 0.
  if (const auto* err = o.if_contains("error")) {
    std::int64_t code = 0;
    std::string message;
    if (const auto* e = err->if_object()) {
      if (const auto* c = e->if_contains("code")) {
        if (c->is_int64()) {
          code = c->get_int64();
        } else if (c->is_uint64() &&
                   c->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          code = static_cast<std::int64_t>(c->get_uint64());
        }
      }
      if (const auto* m = e->if_contains("message"); m && m->is_string()) message = truncate_chars(m->get_string(), 200);
    }
    throw AppServerError::rpc(code, std::move(message));
  }
  if (const auto* r = o.if_contains("result")) return *r;
  return nullptr;
}

// The values the reader parsed and the client has not taken yet.
struct AppServerClient::Queue {
  std::mutex m;
  std::condition_variable cv;
  struct Item {
    AppServerFrame frame;
    // The line's length, kept beside the frame so that taking the item subtracts exactly what
    // adding it put on the total.
    std::size_t bytes;
  };
  std::deque<Item> items;
  std::size_t bytes = 0;
  bool ended = false;    // the reader has stopped: no more values
  bool stopping = false;  // the client has gone
};

// Runs on the reader thread and owns `fd`, which it closes at the end; `wake_fd` stays the
// client's. The shared pointer keeps the queue alive for as long as the loop uses it.
void AppServerClient::read_loop(int fd, int wake_fd, std::shared_ptr<Queue> q) {
  auto deliver = [&](std::string_view line) {
    auto frame = decode_app_server_line(line);
    // A line that is not JSON is skipped, and true keeps the loop reading.
    if (!frame) return true;
    std::unique_lock lock(q->m);
    // Back-pressure: the agent's writes wait while the client is behind.
    q->cv.wait(lock, [&] {
      // An empty queue takes a line of any size, so one is not held back when there is nothing
      // left to take. Otherwise both bounds must hold: with 255 values waiting one more may fit,
      // with 256 it waits.
      return q->stopping || q->items.empty() ||
             (q->items.size() < kAppServerQueueValues && q->bytes + line.size() <= kAppServerQueueBytes);
    });
    if (q->stopping) return false;
    q->items.push_back({std::move(*frame), line.size()});
    q->bytes += line.size();
    q->cv.notify_all();
    return true;
  };
  std::string line;
  bool dropping = false;
  char buf[8192];
  bool go = true;
  while (go) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Nothing is written to the wake pipe: closing its write end shows up here as POLLHUP.
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP))) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The last line may lack its line feed and is still delivered, unless it is the rest of one
      // being skipped.
      if (!dropping && !line.empty()) deliver(line);
      break;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (go && !chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!dropping) {
        // The limit counts the line feed.
        if (line.size() + part.size() + (nl == std::string_view::npos ? 0 : 1) > kAppServerLineMax) {
          // A line of 33554431 bytes and its line feed just fits; one byte more lands here. The
          // memory is given back at once, and the rest is passed over until a line feed clears the
          // flag.
          dropping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping) go = deliver(line);
      line.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  std::lock_guard lock(q->m);
  // Set under the lock, so that a request about to sleep cannot miss it.
  q->ended = true;
  q->cv.notify_all();
}

std::unique_ptr<AppServerClient> AppServerClient::start(const AppServerCommand& command) {
  std::unique_ptr<AppServerClient> c(new AppServerClient());
  try {
    c->child_ = spawn_agent_child(command);
  } catch (const j8::process::SpawnError& e) {
    throw AppServerError::start(e.what());
  }
  c->stdin_fd_.reset(c->child_.take_stdin());
  // A bare descriptor: it has to be closed by hand if the pipe fails, and belongs to the reader
  // once the thread runs.
  int out = c->child_.take_stdout();
  int wake[2];
  // O_CLOEXEC keeps the pipe out of programs started later. One holding a copy of the write end
  // would keep the pipe open after ours is closed, and the reader would not wake.
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    // Saved first, since the calls below may change errno.
    int err = errno;
    ::close(out);
    c->kill_child_tree();
    throw AppServerError::start(std::strerror(err));
  }
  c->wake_read_.reset(wake[0]);
  c->wake_write_.reset(wake[1]);
  c->queue_ = std::make_shared<Queue>();
  c->reader_ = std::thread(read_loop, out, c->wake_read_.get(), c->queue_);
  return c;
}

AppServerClient::~AppServerClient() {
  if (!child_.reaped() && child_.pid() > 0) kill_child_tree();
  stdin_fd_.reset();
  // The reader may be waiting for room in the queue or in poll, so it takes both the flag and the
  // closed pipe to stop it. There is no queue when start failed early.
  if (queue_) {
    std::lock_guard lock(queue_->m);
    queue_->stopping = true;
    queue_->cv.notify_all();
  }
  // A grandchild outside the group may hold the output open: the wake pipe
  // ends the reader whatever the output does.
  wake_write_.reset();
  if (reader_.joinable()) reader_.join();
}

void AppServerClient::write_message(const bj::value& message) {
  std::string line;
  try {
    line = j8::json::write_compact(message);
  } catch (const std::exception& e) {
    throw AppServerError::io(e.what());
  }
  line += '\n';
  // A failed write counts as the agent having exited, as does a call after kill_child_tree has
  // closed the input.
  if (!stdin_fd_ || j8::fs::write_all(stdin_fd_.get(), line)) throw AppServerError::exited();
}

bj::value AppServerClient::request(std::string_view method, const bj::value& params, std::chrono::milliseconds limit) {
  // Ids are not reused within a client, so a late answer to an earlier request cannot pass for
  // this one.
  const std::int64_t id = static_cast<std::int64_t>(next_id_++);
  bj::object msg;
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params;
  write_message(msg);
  const auto deadline = Clock::now() + limit;
  while (true) {
    AppServerFrame frame;
    {
      std::unique_lock lock(queue_->m);
      if (!queue_->cv.wait_until(lock, deadline, [&] { return !queue_->items.empty() || queue_->ended; })) {
        throw AppServerError::timeout(method);
      }
      // Tested on the items and not on `ended`: values queued before the agent exited are still
      // handled, and the answer may be among them.
      if (queue_->items.empty()) throw AppServerError::exited();
      frame = std::move(queue_->items.front().frame);
      queue_->bytes -= queue_->items.front().bytes;
      queue_->items.pop_front();
      // Wakes a reader that waits for room. The lock is released before the frame is handled, so
      // parsing goes on meanwhile.
      queue_->cv.notify_all();
    }
    switch (frame.kind) {
      case AppServerFrame::Kind::request: {
        bj::object refusal;
        refusal["jsonrpc"] = "2.0";
        // The id goes back just as it came, number or string, for the agent to match.
        refusal["id"] = frame.value.as_object().at("id");
        refusal["error"] = bj::object{{"code", kAppServerRefusalCode}, {"message", kAppServerRefusal}};
        write_message(refusal);
        break;
      }
      case AppServerFrame::Kind::notification:
        if (notifications_.size() < kAppServerNotificationsKept) notifications_.push_back(std::move(frame.value));
        break;
      case AppServerFrame::Kind::answer:
        // An id that is a string or a fraction gives no number and so matches nothing. While 4 is
        // awaited, an answer to 3 is dropped.
        if (answer_id(frame.value) == id) return app_server_answer_result(frame.value);
        break;
      case AppServerFrame::Kind::other: break;
    }
    // Needed beside the timed wait: with a steady flow of notifications the queue is never empty,
    // and the wait alone would not report the timeout.
    if (Clock::now() >= deadline) throw AppServerError::timeout(method);
  }
}

void AppServerClient::notify(std::string_view method, const bj::value& params) {
  bj::object msg;
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  msg["params"] = params;
  write_message(msg);
}

void AppServerClient::kill_child_tree() {
  // The closed input is the agent's sign to leave by itself. A second call ends at the check
  // below.
  stdin_fd_.reset();
  if (child_.reaped() || child_.pid() <= 0) return;
  // The exit is watched on the pidfd, which leaves the child unreaped: its
  // group id stays ours to signal until the wait below.
  const auto give_up = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < give_up) {
    pollfd p{child_.pidfd(), POLLIN, 0};
    // A pidfd turns readable when the process exits, which cuts the wait short. Without one the
    // full 500 ms pass in steps of 20.
    if (child_.pidfd() >= 0 && ::poll(&p, 1, 20) > 0) break;
    if (child_.pidfd() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Helpers the agent started go with it, exited or not.
  child_.kill_group(SIGKILL);
  child_.wait();
}

}  // namespace j8::agentkit
