// The desktop app's transfers timed against the copy engine that `j8 cp`
// runs, on one daemon, and the transfer's hashing thread over a file. run.sh
// starts the daemon and compares the times (and b3sum's).
//   xfer_bench app-download|cp-download <port> <remote file> <local folder>
//   xfer_bench app-upload|cp-upload <port> <local file> <remote file>
//   xfer_bench hash <file>       (chunks read back from the file)
//   xfer_bench hash-fed <file>   (chunks handed over in memory)
// Prints the seconds taken (and the digest).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/core/command.hpp"
#include "app/xfer/xfer.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/fd.hpp"
#include "base/transfer/chunk_hasher.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/copy/chunks.hpp"
#include "j8/copy/transfer.hpp"

namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

struct QuietPage final : j8::app::Page {
  std::mutex mu;
  std::string last;
  void emit(std::string_view, json::value) override {}
  void channel_message(std::uint64_t, std::uint64_t, json::value m) override {
    std::lock_guard lock(mu);
    last = json::serialize(m);
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int app_command(const std::string& mode, std::uint16_t port, const std::string& a, const std::string& b) {
  j8::async::Runtime runtime;
  QuietPage page;
  j8::app::AppContext app{&runtime, &page, nullptr};
  j8::app::CommandTable table("j8remote-app://localhost");
  j8::app::xfer::Transfers transfers(app);
  transfers.register_commands(table);
  transfers.set_client_of([port](std::string) -> boost::asio::awaitable<j8::client::DaemonClient> {
    co_return j8::client::DaemonClient{"here", j8::client::ViaLocal{}, "127.0.0.1", port, std::nullopt};
  });
  json::object args{{"id", "bench"}, {"ip", "local"}, {"onEvent", {{"channel", 1}}}};
  std::string command;
  if (mode == "app-download") {
    command = "files_download";
    args["remotePath"] = a;
    args["localDir"] = b;
    args["name"] = stdfs::path(a).filename().string();
  } else {
    command = "files_upload";
    args["localPath"] = a;
    args["remotePath"] = b;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::promise<j8::app::Outcome> done;
  table.dispatch({"main", "j8remote-app://localhost", true}, command, std::move(args), app,
                 [&](j8::app::Outcome o) { done.set_value(std::move(o)); });
  j8::app::Outcome o = done.get_future().get();
  double s = seconds_since(t0);
  std::lock_guard lock(page.mu);
  if (!o.ok || page.last.find("\"done\"") == std::string::npos) {
    std::fprintf(stderr, "%s failed: %s %s\n", mode.c_str(), o.error.c_str(), page.last.c_str());
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}

int engine_command(const std::string& mode, std::uint16_t port, const std::string& a, const std::string& b) {
  j8::async::Runtime runtime;
  j8::client::DaemonClient c{"here", j8::client::ViaLocal{}, "127.0.0.1", port, std::nullopt};
  j8::copy::CopySettings settings = j8::copy::transfer_tuning_from_env();
  auto t0 = std::chrono::steady_clock::now();
  j8::copy::CopyEndpoint from, to;
  if (mode == "cp-download") {
    from = j8::copy::DeviceEnd{"here", c, a};
    to = j8::copy::LocalEnd{stdfs::path(b) / stdfs::path(a).filename()};
  } else {
    from = j8::copy::LocalEnd{a};
    to = j8::copy::DeviceEnd{"here", c, b};
  }
  runtime.block_on(j8::copy::copy_file(std::nullopt, std::nullopt, from, to, settings,
                                       j8::copy::Progress::create(nullptr), false));
  std::printf("%.3f\n", seconds_since(t0));
  return 0;
}

// The transfer's "j8-blake3" thread over a file whose chunks are all in
// place (a resumed download): it reads them back in order and hashes them.
int hash_command(const std::string& path) {
  j8::async::Runtime runtime;
  const std::uint64_t chunk = 4ull << 20;
  const std::uint64_t size = stdfs::file_size(path);
  const std::uint64_t n = j8::copy::chunk_count(size, chunk);
  auto fd = std::make_shared<j8::fs::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!*fd) return 1;
  auto t0 = std::chrono::steady_clock::now();
  auto worker = j8::transfer::start_hasher(n, std::vector<std::uint8_t>(n, 1),
                                           j8::transfer::file_chunk_reader(fd, size, chunk, "the file"));
  auto digest = runtime.block_on(j8::transfer::transfer_worker_finish(std::move(worker)));
  std::printf("%.3f %s\n", seconds_since(t0), j8::crypto::hex_encode(digest).c_str());
  return 0;
}

// The same thread fed the chunks as a download's workers hand them over,
// already in memory (the file is read in first, outside the time).
int hash_fed_command(const std::string& path) {
  j8::async::Runtime runtime;
  const std::uint64_t chunk = 4ull << 20;
  const std::uint64_t size = stdfs::file_size(path);
  const std::uint64_t n = j8::copy::chunk_count(size, chunk);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<j8::transfer::ChunkBytes> chunks;
  for (std::uint64_t i = 0; i < n; ++i)
    chunks.push_back(std::make_shared<const j8::crypto::Bytes>(j8::copy::read_file_chunk(fd, size, chunk, i)));
  ::close(fd);
  auto t0 = std::chrono::steady_clock::now();
  auto worker = j8::transfer::start_hasher(n, std::vector<std::uint8_t>(n, 0), [](std::uint64_t, j8::crypto::Blake3Hasher&) {
    throw std::runtime_error("every chunk is fed");
  });
  auto feed = [&]() -> boost::asio::awaitable<void> {
    auto sender = worker.sender();
    for (std::uint64_t i = 0; i < n; ++i) {
      j8::transfer::HashChunk c{i, chunks[i]};  // named: g++ 12 mishandles temporaries in co_await
      co_await sender.send(std::move(c));
    }
  };
  runtime.block_on(feed());
  auto digest = runtime.block_on(j8::transfer::transfer_worker_finish(std::move(worker)));
  std::printf("%.3f %s\n", seconds_since(t0), j8::crypto::hex_encode(digest).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "hash") return hash_command(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "hash-fed") return hash_fed_command(argv[2]);
  if (argc != 5) {
    std::fprintf(stderr, "usage: see the head of xfer_bench.cpp\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  if (mode.starts_with("app-")) return app_command(mode, port, argv[3], argv[4]);
  return engine_command(mode, port, argv[3], argv[4]);
}
