#include "base/fs/state_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <thread>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using j8::fs::test::read_file;
using j8::fs::test::TempDir;
using j8::fs::test::write_file;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".j8tmp-")) names.push_back(e.path().filename().string());
  return names;
}

std::string error_chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return j8::error_chain(e);
  }
  return "(no error)";
}

class StateFile : public ::testing::Test {
 protected:
  void TearDown() override { j8::fs::testing::set_before_rename_hook({}); }
  TempDir dir_;
};

TEST_F(StateFile, ReplacesContentOwnerOnly) {
  const fs::path file = dir_.path() / "state.json";
  write_file(file, "{\n  \"old\": true\n}\n");
  ::chmod(file.c_str(), 0644);
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the file
  j8::fs::write_state_file(file, "{\n  \"new\": 1\n}\n");
  ::umask(old_umask);
  EXPECT_EQ(read_file(file), "{\n  \"new\": 1\n}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(temp_files(dir_.path()).empty());
}

TEST_F(StateFile, CreatesAMissingFolderPrivate) {
  const fs::path file = dir_.path() / "new" / "deeper" / "peers.json";
  j8::fs::write_state_file(file, "{}");
  EXPECT_EQ(read_file(file), "{}");
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

// A state file put straight into a shared sticky folder (a path below
// /tmp): the file is private, the folder stays open to everyone.
TEST_F(StateFile, LeavesASharedStickyFolderOpen) {
  const fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  j8::fs::write_state_file(shared / "state.json", "{}");
  EXPECT_EQ(read_file(shared / "state.json"), "{}");
  EXPECT_EQ(mode_of(shared / "state.json"), 0600u);
  EXPECT_EQ(mode_of(shared), 01777u);
}

// A new file beside others in a shared folder: the folder keeps its mode,
// and nothing at the path (a file, a link, a folder) is ever replaced.
TEST_F(StateFile, NewFileNeverReplacesAndLeavesTheFolderAlone) {
  const fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  EXPECT_TRUE(j8::fs::write_new_file_atomically(shared / "k", "seed\n"));
  EXPECT_EQ(read_file(shared / "k"), "seed\n");
  EXPECT_EQ(mode_of(shared / "k"), 0600u);
  EXPECT_EQ(mode_of(shared), 01777u);

  write_file(shared / "file", "kept");
  fs::create_symlink(shared / "nowhere", shared / "link");
  fs::create_directories(shared / "folder");
  for (const char* name : {"k", "file", "link", "folder"}) {
    EXPECT_FALSE(j8::fs::write_new_file_atomically(shared / name, "other")) << name;
  }
  EXPECT_EQ(read_file(shared / "k"), "seed\n");
  EXPECT_EQ(read_file(shared / "file"), "kept");
  EXPECT_FALSE(fs::exists(shared / "nowhere"));
  EXPECT_TRUE(temp_files(shared).empty());

  const fs::path missing = dir_.path() / "missing" / "k";
  EXPECT_NE(error_chain_of([&] { j8::fs::write_new_file_atomically(missing, "x"); }).find("creating temp file in "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(StateFile, EmptyContent) {
  const fs::path file = dir_.path() / "empty.json";
  write_file(file, "something");
  j8::fs::write_state_file(file, "");
  EXPECT_EQ(read_file(file), "");
}

TEST_F(StateFile, PathWithoutParent) {
  EXPECT_EQ(error_chain_of([] { j8::fs::write_state_file("state.json", "{}"); }),
            "state file has no parent directory");
}

TEST_F(StateFile, FailedRenameRemovesTheTemporaryFileAndKeepsTheOld) {
  // A non-empty folder in the target's place: the rename itself fails.
  const fs::path blocked = dir_.path() / "blocked.json";
  fs::create_directories(blocked / "inside");
  EXPECT_EQ(error_chain_of([&] { j8::fs::write_state_file(blocked, "{}"); }),
            "replacing " + blocked.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_TRUE(temp_files(dir_.path()).empty());

  const fs::path file = dir_.path() / "state.json";
  write_file(file, "old");
  fs::path seen_temp;
  j8::fs::testing::set_before_rename_hook([&](const fs::path& temp) {
    seen_temp = temp;
    EXPECT_EQ(read_file(temp), "new");  // fully written before the move
    EXPECT_EQ(mode_of(temp), 0600u);
    EXPECT_EQ(temp.parent_path(), dir_.path());
    return std::make_error_code(std::errc::io_error);
  });
  EXPECT_EQ(error_chain_of([&] { j8::fs::write_state_file(file, "new"); }),
            "replacing " + file.string() + ": Input/output error (os error 5)");
  EXPECT_EQ(read_file(file), "old");
  EXPECT_TRUE(seen_temp.filename().string().starts_with(".j8tmp-"));
  EXPECT_EQ(seen_temp.filename().string().size(), 13u);
  EXPECT_TRUE(temp_files(dir_.path()).empty());
}

// A process killed between the write and the move leaves the old file whole
// (and at most a stray temporary file).
TEST_F(StateFile, KilledBeforeTheMoveLeavesTheOldFile) {
  const fs::path file = dir_.path() / "state.json";
  write_file(file, "old content");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    j8::fs::testing::set_before_rename_hook([](const fs::path&) -> std::error_code {
      ::raise(SIGKILL);
      return {};
    });
    j8::fs::write_state_file(file, "new content that never lands");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(file), "old content");
  const auto stray = temp_files(dir_.path());
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(read_file(dir_.path() / stray[0]), "new content that never lands");
}

// A write that fails part-way (here: over the file size limit) removes the
// temporary file and reports the error at its path.
TEST_F(StateFile, FailedWriteRemovesTheTemporaryFile) {
  const fs::path file = dir_.path() / "state.json";
  write_file(file, "old");
  const std::string chain = j8::fs::test::text_from_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return error_chain_of([&] { j8::fs::write_state_file(file, std::string(1000, 'x')); });
  });
  EXPECT_TRUE(chain.starts_with("writing state file: File too large (os error 27) at path \"" +
                                dir_.path().string() + "/.j8tmp-"))
      << chain;
  EXPECT_EQ(read_file(file), "old");
  EXPECT_TRUE(temp_files(dir_.path()).empty());
}

// Readers see one complete version or another while writers race.
TEST_F(StateFile, ConcurrentWritersAndReaders) {
  const fs::path file = dir_.path() / "state.json";
  std::vector<std::string> versions;
  for (int i = 0; i < 4; ++i) versions.push_back(std::string(1000 * (i + 1), char('a' + i)));
  j8::fs::write_state_file(file, versions[0]);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = read_file(file);
      if (std::find(versions.begin(), versions.end(), seen) == versions.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) j8::fs::write_state_file(file, versions[std::size_t(w)]);
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(temp_files(dir_.path()).empty());
}

// What is not a regular file is refused by name, never waited on (a FIFO
// without a writer would block a plain open) and never taken for missing.
TEST_F(StateFile, ReadsOnlyRegularFiles) {
  const fs::path dir = dir_.path();
  write_file(dir / "plain", "text");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  write_file(dir / "large", std::string(100, 'x'));
  using j8::fs::Links;
  struct Case {
    const char* name;
    Links links;
    std::optional<std::string> text;  // read; or
    const char* error;                // the error's end
  };
  const Case cases[] = {
      {"plain", Links::refuse, "text", nullptr},
      {"missing", Links::refuse, std::nullopt, nullptr},
      {"fifo", Links::refuse, std::nullopt, "fifo is not a regular file (it is a FIFO)"},
      {"fifo", Links::follow, std::nullopt, "fifo is not a regular file (it is a FIFO)"},
      {"folder", Links::refuse, std::nullopt, "folder is not a regular file (it is a folder)"},
      {"link", Links::refuse, std::nullopt, "link is a symbolic link; J8 does not follow links for this file"},
      {"link", Links::follow, "text", nullptr},
      {"dangling", Links::refuse, std::nullopt, "dangling is a symbolic link; J8 does not follow links for this file"},
      {"dangling", Links::follow, std::nullopt, nullptr},
      {"large", Links::refuse, std::nullopt, "large is unreasonably large (100 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == Links::follow ? " followed" : ""));
    if (c.error) {
      std::string e = error_chain_of([&] { j8::fs::read_state_file(dir / c.name, c.links, 50); });
      EXPECT_TRUE(e.ends_with(c.error)) << e;
      if (std::string_view(c.name) != "large") {
        // The streaming entry point refuses the same things the same way.
        e = error_chain_of([&] { j8::fs::open_state_file(dir / c.name, c.links); });
        EXPECT_TRUE(e.ends_with(c.error)) << e;
      }
      if (c.links == Links::refuse && std::string_view(c.name) != "large") {
        e = error_chain_of([&] { j8::fs::check_state_file_kind(dir / c.name); });
        EXPECT_TRUE(e.ends_with(c.error)) << e;
      }
    } else {
      EXPECT_EQ(j8::fs::read_state_file(dir / c.name, c.links, 50), c.text);
      auto opened = j8::fs::open_state_file(dir / c.name, c.links);
      EXPECT_EQ(opened.has_value(), c.text.has_value());
      if (opened) {
        EXPECT_EQ(opened->read_at(0, 50), c.text);
      }
    }
  }
  EXPECT_NO_THROW(j8::fs::check_state_file_kind(dir / "plain"));
  EXPECT_NO_THROW(j8::fs::check_state_file_kind(dir / "missing"));
}

// A FIFO that has a writer would give its bytes: it is refused all the same,
// at once.
TEST_F(StateFile, RefusesAFifoThatHasAWriter) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  std::string e = error_chain_of([&] { j8::fs::open_state_file(fifo); });
  EXPECT_TRUE(e.ends_with("fifo is not a regular file (it is a FIFO)")) << e;
  ::close(writer);
}

// Reads through an opened state file: a blocking descriptor, pieces from any
// offset, the end of the file ending a read early, and the size at opening.
TEST_F(StateFile, OpenedFileReadsPiecesAtOffsets) {
  const fs::path file = dir_.path() / "log";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
  write_file(file, text);
  auto opened = j8::fs::open_state_file(file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(opened->size(), text.size());
  struct Case {
    std::uint64_t offset, max;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, ""},
      {0, 5, text.substr(0, 5)},
      {19990, 100, text.substr(19990)},
      {20000, 10, ""},
      {25000, 10, ""},
      {1, 70000, text.substr(1)},
      {0, UINT64_MAX, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.max));
    EXPECT_EQ(opened->read_at(c.offset, c.max), c.want);
  }
  // What is written after the opening is read too; the size stays as it was.
  {
    std::ofstream(file, std::ios::app) << "XYZ";
  }
  EXPECT_EQ(opened->read_at(20000, 10), "XYZ");
  EXPECT_EQ(opened->size(), text.size());
  // Moving hands the descriptor over; it closes once.
  auto moved = std::move(*opened);
  EXPECT_EQ(moved.read_at(0, 3), "abc");
  const int fd = moved.fd();
  { auto gone = std::move(moved); }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
