// The audit chain check of a long log: its time and the peak resident size
// of the process that runs it (target: under 100 MB at a million records),
// beside a process that only reads the same file through once.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/async/runtime.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/verify.hpp"
#include "bench/audit/sample_record.hpp"

namespace audit = j8::daemon::audit;
namespace sfs = std::filesystem;

namespace {

// Runs `work` in a child process; its peak resident size in MB and its time.
std::pair<double, double> in_child(const std::function<void()>& work) {
  auto began = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the measured child failed\n");
    std::exit(1);
  }
  return {usage.ru_maxrss / 1024.0, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  char tmpl[] = "/tmp/j8-audit-verify-XXXXXX";
  sfs::path dir = ::mkdtemp(tmpl);
  sfs::path path = dir / "audit.log";
  {
    j8::async::Runtime rt;
    auto log = audit::AuditLog::open(path, UINT64_MAX);
    const audit::AuditRecord r = bench_audit_record();
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      for (long i = 0; i < records; ++i) co_await log->write(r, false);
    }());
  }
  auto [check_mb, check_s] = in_child([&] {
    auto report = audit::verify_chain(path);
    if (!report.problems.empty() || report.records != static_cast<std::uint64_t>(records)) std::_Exit(1);
  });
  auto [read_mb, read_s] = in_child([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    static char buf[1 << 20];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  std::printf("audit chain check of %ld records (%.0f MB): %.2f s, peak resident %.1f MB (ratio to the 100 MB target %.2f); "
              "a plain read of the file: %.2f s, peak %.1f MB\n",
              records, sfs::file_size(path) / 1e6, check_s, check_mb, check_mb / 100, read_s, read_mb);
  sfs::remove_all(dir);
}
