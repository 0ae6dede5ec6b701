// Folder archives against GNU tar, the peer both ends of a copy must agree
// with: what the module writes, tar unpacks byte for byte; what tar writes
// in its GNU and pax forms, the module reads, long names and links included.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/helpers.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "base/records/files.hpp"
#include "base/transfer/archive.hpp"

namespace j8::transfer {
namespace {

namespace fs = std::filesystem;
using j8::fs::test::read_file;
using j8::fs::test::TempDir;
using j8::fs::test::write_file;

process::CaptureResult run(const std::vector<std::string>& argv) { return process::run_capture(argv); }

std::time_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// A tree with what tar's forms differ on: names past 100 bytes (one part and
// several), a path past 255, a link target past 100, a hard link, an empty
// file, a name in UTF-8 and files larger than a block.
struct Tree {
  std::string long_name = std::string(150, 'n');
  std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(40, 'f');
  std::string long_target = std::string(130, 't');

  explicit Tree(const fs::path& src) {
    fs::create_directories(src / "a" / "b");
    fs::create_directories((src / deep).parent_path());
    write_file(src / "a" / "b" / "f.txt", "hello");
    write_file(src / long_name, "long");
    write_file(src / deep, std::string(5000, 'x'));
    write_file(src / "empty", "");
    write_file(src / "\xc3\xa9t\xc3\xa9", "summer");
    fs::create_symlink("a/b/f.txt", src / "link");
    fs::create_symlink(long_target, src / "far-link");
    fs::create_hard_link(src / "a" / "b" / "f.txt", src / "z-hard");
    // Times set to whole seconds in the past: a member's time is kept.
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (e.is_symlink()) continue;
      struct timespec t[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      ::utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
  }
};

TEST(Archive, WhatWeWriteGnuTarUnpacks) {
  TempDir t;
  Tree tree(t.path() / "src");
  FolderListing w = walk_folder(t.path() / "src", 1000, {});
  EXPECT_EQ(w.skipped, 0u);
  std::string tar = write_bundle(t.path() / "src", w.entries);
  EXPECT_EQ(tar.size() % 512, 0u);
  write_file(t.path() / "out.tar", tar);
  fs::create_directories(t.path() / "out");
  auto x = run({"tar", "-xf", (t.path() / "out.tar").string(), "-C", (t.path() / "out").string()});
  ASSERT_TRUE(x.status.success()) << x.err;
  // The hard link arrives as a second file with the same bytes; links keep
  // their targets; every file its bytes and its time.
  auto d = run({"diff", "-r", "--no-dereference", (t.path() / "src").string(), (t.path() / "out").string()});
  EXPECT_TRUE(d.status.success()) << d.out << d.err;
  EXPECT_EQ(fs::read_symlink(t.path() / "out" / "far-link"), tree.long_target);
  for (const std::string& name : {std::string("a/b/f.txt"), tree.long_name, tree.deep, std::string("empty")})
    EXPECT_EQ(mtime_of(t.path() / "out" / name), 1'600'000'000) << name;
  auto l = run({"tar", "-tf", (t.path() / "out.tar").string()});
  ASSERT_TRUE(l.status.success()) << l.err;
  EXPECT_NE(l.out.find(tree.deep + "\n"), std::string::npos) << l.out;
}

TEST(Archive, WhatGnuTarWritesWeRead) {
  for (std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    TempDir t;
    Tree tree(t.path() / "src");
    // Listed in walk order, so the hard link comes after the file it names.
    std::vector<std::string> argv = {"tar", "--format=" + format, "--no-recursion", "-cf",
                                     (t.path() / "in.tar").string(), "-C", (t.path() / "src").string()};
    for (const auto& e : walk_folder(t.path() / "src", 1000, {}).entries) argv.push_back(e.path);
    auto c = run(argv);
    ASSERT_TRUE(c.status.success()) << c.err;
    std::string tar = read_file(t.path() / "in.tar");

    std::map<std::string, std::pair<char, std::string>> members;
    scan_bundle(tar, [&](const TarMember& m) {
      std::string name = m.name;
      if (name.ends_with('/')) name.pop_back();
      members[name] = {m.type, m.link};
    });
    std::map<std::string, std::pair<char, std::string>> expected = {
        {"a", {'5', ""}},
        {"a/b", {'5', ""}},
        {"a/b/f.txt", {'0', ""}},
        {tree.long_name, {'0', ""}},
        {tree.deep.substr(0, 120), {'5', ""}},
        {tree.deep.substr(0, 241), {'5', ""}},
        {tree.deep, {'0', ""}},
        {"empty", {'0', ""}},
        {"\xc3\xa9t\xc3\xa9", {'0', ""}},
        {"link", {'2', "a/b/f.txt"}},
        {"far-link", {'2', tree.long_target}},
        {"z-hard", {'x', "a/b/f.txt"}},
    };
    EXPECT_EQ(members, expected);

    fs::create_directories(t.path() / "out");
    UnpackSummary s = extract_bundle(t.path() / "out", tar, {});
    EXPECT_EQ(s.files, 5u);
    EXPECT_EQ(s.dirs, 4u);
    EXPECT_EQ(s.skipped, 3u);  // two links and the hard link: never created
    EXPECT_EQ(s.bytes, 5u + 4u + 5000u + 6u);
    for (const std::string& name :
         {std::string("a/b/f.txt"), tree.long_name, tree.deep, std::string("empty"), std::string("\xc3\xa9t\xc3\xa9")}) {
      EXPECT_EQ(read_file(t.path() / "out" / name), read_file(t.path() / "src" / name)) << name;
      EXPECT_EQ(mtime_of(t.path() / "out" / name), 1'600'000'000) << name;
    }
    for (const char* never : {"link", "far-link", "z-hard"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "out" / never))) << never;
  }
}

// A folder still to be walked holds only its parent open: a wide folder is
// walked whole with few descriptors to spare.
TEST(Archive, AWideFolderIsWalkedWithFewDescriptors) {
  TempDir t;
  constexpr int kFolders = 1500;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(t.path() / "wide" / std::to_string(i));
    write_file(t.path() / "wide" / std::to_string(i) / "f", "x");
  }
  std::string text = j8::fs::test::text_from_child([&] {
    struct rlimit few {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("setrlimit failed");
    try {
      FolderListing w = walk_folder(t.path() / "wide", 10 * kFolders, {});
      return "entries=" + std::to_string(w.entries.size()) + " skipped=" + std::to_string(w.skipped);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(text, "entries=" + std::to_string(2 * kFolders) + " skipped=0");
}

// The entries as a tree answer lists them, commas between.
// walk_folder_in_order's pieces after `before`, as one text.
struct FolderText {
  std::string text;
  WalkCount count;
};
FolderText walk_folder_text(const fs::path& root, std::uint64_t limit, std::string before,
                            UnreadableFolder unreadable = UnreadableFolder::skip) {
  FolderText w{std::move(before), {}};
  w.count = walk_folder_in_order(root, limit, {}, [&](std::string_view piece) { w.text += piece; }, unreadable);
  return w;
}

std::string text_of(const FolderListing& w) {
  std::string out;
  for (const auto& e : w.entries) {
    if (!out.empty()) out += ',';
    records::append_tree_entry(out, e);
  }
  return out;
}

// Folders are listed by several threads: the list is still one order by
// path bytes ("a-b" before "a/b"), a folder that cannot be opened is left
// out with everything below it or fails the walk, and a limit cuts it. The
// walk written as text lists the same entries in the same order.
TEST(Archive, AWalkOnSeveralThreadsGivesOneSortedList) {
  TempDir t;
  const fs::path root = t.path() / "many";
  std::vector<std::string> expected;
  // Names that sort just before, at and after a "/" after a folder's name,
  // names that begin with a folder's name, and bytes past ASCII; files
  // among them.
  fs::create_directories(root);
  for (const std::string file : {"a file", "a-file", "a.file", "a0file"}) {
    write_file(root / file, "f");
    expected.push_back(file);
  }
  for (const std::string top : {"a", "a b", "a-b", "a.b", "a0", "ab", "a\xc3\xa9", "\xc3\xa9"}) {
    expected.push_back(top);
    for (const std::string sub : {"x", "x-y", "x.y", "x0", "xy"}) {
      fs::create_directories(root / top / sub);
      expected.push_back(top + "/" + sub);
      write_file(root / top / sub / "f", "f");
      expected.push_back(top + "/" + sub + "/f");
    }
  }
  for (int i = 0; i < 30; ++i) {
    for (const std::string& top : {"d" + std::to_string(i), "d" + std::to_string(i) + "-x"}) {
      expected.push_back(top);
      for (int j = 0; j < 3; ++j) {
        std::string sub = top + "/s" + std::to_string(j);
        expected.push_back(sub);
        for (int k = 0; k < 4; ++k) {
          fs::create_directories(root / sub);
          write_file(root / sub / ("f" + std::to_string(k)), std::to_string(k));
          expected.push_back(sub + "/f" + std::to_string(k));
        }
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  auto paths_of = [](const FolderListing& w) {
    std::vector<std::string> out;
    for (const auto& e : w.entries) out.push_back(e.path);
    return out;
  };
  FolderListing w = walk_folder(root, 1'000'000, {});
  EXPECT_EQ(paths_of(w), expected);
  EXPECT_FALSE(w.truncated);
  EXPECT_EQ(w.skipped, 0u);
  for (const auto& e : w.entries) {
    const std::string name = e.path.substr(e.path.find_last_of('/') + 1);
    const bool file = name.starts_with('f') || name.ends_with("file");
    EXPECT_EQ(e.kind, file ? "file" : "dir") << e.path;
  }
  FolderText as_text = walk_folder_text(root, 1'000'000, "[");
  EXPECT_EQ(as_text.text, "[" + text_of(w));
  EXPECT_EQ(as_text.count.count, w.entries.size());
  EXPECT_FALSE(as_text.count.truncated);
  EXPECT_EQ(as_text.count.skipped, 0u);
  EXPECT_TRUE(walk_folder_text(root, 100, "").count.truncated);

  FolderListing cut = walk_folder(root, 100, {});
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.entries.size(), 100u);
  // As many entries as the limit are not cut; one more is (the walkers
  // count in batches).
  const std::size_t all = expected.size();
  for (auto [limit, cut_off] : std::vector<std::pair<std::size_t, bool>>{{all - 1, true}, {all, false}, {all + 1, false}}) {
    FolderListing l = walk_folder(root, limit, {});
    EXPECT_EQ(l.truncated, cut_off) << limit;
    EXPECT_EQ(l.entries.size(), std::min(limit, all)) << limit;
  }

  // Unreadable to anyone but root: the walks below run as nobody.
  // The walks start from the temporary folder as their working folder:
  // the folders above it may be closed to nobody.
  const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(t.path(), open_to_all);
  fs::permissions(root, open_to_all);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) fs::permissions(e.path(), open_to_all);
  fs::permissions(root / "d7-x" / "s1", fs::perms::none);
  std::vector<std::string> readable;
  for (const auto& p : expected)
    if (p != "d7-x/s1" && !p.starts_with("d7-x/s1/")) readable.push_back(p);
  std::string text = j8::fs::test::text_from_child([&] {
    if (::chdir(t.path().c_str()) != 0) return std::string("cannot enter the temporary folder");
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("cannot become nobody");
    const fs::path root("many");
    std::string out;
    try {
      FolderListing left = walk_folder(root, 1'000'000, {}, UnreadableFolder::skip);
      out = paths_of(left) == readable ? "same" : "differs";
      out += " skipped=" + std::to_string(left.skipped);
      FolderText left_text = walk_folder_text(root, 1'000'000, "", UnreadableFolder::skip);
      out += left_text.text == text_of(left) && left_text.count.skipped == 1 ? " same text" : " other text";
      walk_folder(root, 1'000'000, {}, UnreadableFolder::fail);
      out += " no failure";
    } catch (const std::system_error& e) {
      out += std::string(" failed: ") + e.what();
    }
    return out;
  });
  EXPECT_EQ(text, "same skipped=1 same text failed: reading many/d7-x/s1: Permission denied");
}


// The walk in order hands its entries out while it goes: the first piece
// leaves before the last folders are listed, so what it holds does not grow
// with the tree. The pieces make the text of the whole walk, and a limit
// ends it after as many entries.
TEST(Archive, AWalkInOrderHandsItsEntriesOutAsItGoes) {
  TempDir t;
  const fs::path root = t.path() / "wide";
  constexpr int kFolders = 16, kFiles = 400;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = root / fmt::format("d{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) write_file(dir / fmt::format("a-file-with-a-rather-long-name-{:04}", f), "f");
  }
  const std::string whole = text_of(walk_folder(root, 1'000'000, {}));
  std::set<std::string> listed;  // folders whose entries the filter saw
  const WalkFilter filter = [&](const fs::path& folder, std::string_view, bool) {
    listed.insert(folder.string());
    return false;
  };
  std::vector<std::size_t> listed_at_piece;
  std::string text;
  WalkCount w = walk_folder_in_order(root, 1'000'000, filter, [&](std::string_view piece) {
    listed_at_piece.push_back(listed.size());
    text += piece;
  });
  EXPECT_EQ(text, whole);
  EXPECT_EQ(w.count, std::size_t{kFolders} * (kFiles + 1));
  EXPECT_FALSE(w.truncated);
  ASSERT_GE(listed_at_piece.size(), 2u);
  EXPECT_LT(listed_at_piece.front(), std::size_t{kFolders} / 2 + 1) << "the walk listed the tree before its first piece";

  const std::uint64_t all = w.count;
  struct Row {
    std::uint64_t limit;
    bool truncated;
  } rows[] = {{all - 1, true}, {all, false}, {all + 1, false}, {10, true}};
  for (const auto& r : rows) {
    std::string cut;
    WalkCount c = walk_folder_in_order(root, r.limit, {}, [&](std::string_view piece) { cut += piece; });
    EXPECT_EQ(c.truncated, r.truncated) << r.limit;
    EXPECT_EQ(c.count, std::min(r.limit, all)) << r.limit;
    EXPECT_TRUE(whole.starts_with(cut)) << r.limit;
  }
}

// The walk borrows parked helper threads. A tree of folders, and a filter
// that holds the first folders below the root until a second thread lists
// too, so that helpers surely take part.
struct HelpedWalk {
  static constexpr int kFolders = 24, kFiles = 20;
  TempDir t;
  fs::path root = t.path() / "tree";
  std::vector<std::string> expected;

  HelpedWalk() {
    for (int d = 0; d < kFolders; ++d) {
      std::string folder = "d" + std::to_string(d);
      fs::create_directories(root / folder);
      expected.push_back(folder);
      for (int f = 0; f < kFiles; ++f) {
        write_file(root / folder / ("f" + std::to_string(f)), "x");
        expected.push_back(folder + "/f" + std::to_string(f));
      }
    }
    std::sort(expected.begin(), expected.end());
  }

  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::thread::id> threads;
    std::vector<std::pair<int, int>> priorities;
    bool alone = false;  // no second thread came in time
  };

  // `also` runs for each entry on the thread that lists it.
  WalkFilter filter(Seen& seen, std::function<void(std::string_view)> also = {}) const {
    return [this, &seen, also](const fs::path& folder, std::string_view name, bool) {
      {
        std::unique_lock lock(seen.mu);
        seen.threads.insert(std::this_thread::get_id());
        seen.priorities.push_back(priority_here());
        seen.cv.notify_all();
        if (folder != root && !seen.alone &&
            !seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.threads.size() >= 2; }))
          seen.alone = true;
      }
      if (also) also(name);
      return false;
    };
  }

  static std::pair<int, int> priority_here() {
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, 0);
    constexpr int kIoprioWhoProcess = 1;
    return {nice, static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0))};
  }

  static std::vector<std::string> paths_of(const FolderListing& w) {
    std::vector<std::string> out;
    for (const auto& e : w.entries) out.push_back(e.path);
    return out;
  }
};

// A failure thrown on one walker while the others list reaches the caller;
// the helpers still listing leave the walk before it returns (under the
// address sanitizer a late one would touch freed memory), and the next walk
// is whole.
TEST(Archive, AWalkFailingWhileHelpersListEndsCleanly) {
  HelpedWalk h;
  for (int round = 0; round < 20; ++round) {
    HelpedWalk::Seen seen;
    std::atomic<int> listed{0};
    auto filter = h.filter(seen, [&](std::string_view name) {
      if (name == "f7" && ++listed == 3) throw std::runtime_error("the filter failed");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    try {
      walk_folder(h.root, 1'000'000, filter);
      ADD_FAILURE() << "round " << round << ": no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the filter failed") << round;
    }
    std::lock_guard lock(seen.mu);
    EXPECT_FALSE(seen.alone) << "round " << round << ": no helper listed";
  }
  HelpedWalk::Seen seen;
  EXPECT_EQ(HelpedWalk::paths_of(walk_folder(h.root, 1'000'000, h.filter(seen))), h.expected);
}

// Walks on several threads at once share the parked helpers and each gets
// its own whole list; so do walks while the helpers end between them.
TEST(Archive, WalksAtOnceAndAfterTheHelpersEndedAreWhole) {
  HelpedWalk h;
  std::vector<std::thread> walkers;
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int i = 0; i < 4; ++i) {
    walkers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        auto got = HelpedWalk::paths_of(walk_folder(h.root, 1'000'000, {}));
        if (got != h.expected) {
          std::lock_guard lock(mu);
          wrong.push_back("walker " + std::to_string(i) + " round " + std::to_string(round) + ": " +
                          std::to_string(got.size()) + " entries");
        }
      }
    });
  }
  for (auto& w : walkers) w.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();

  async::detail::set_helper_keep_alive(std::chrono::milliseconds(1));
  for (int round = 0; round < 30; ++round) {
    HelpedWalk::Seen seen;
    EXPECT_EQ(HelpedWalk::paths_of(walk_folder(h.root, 1'000'000, h.filter(seen))), h.expected) << round;
    std::lock_guard lock(seen.mu);
    EXPECT_FALSE(seen.alone) << "round " << round << ": no helper listed";
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 + 50 * round));
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (async::detail::helper_thread_count() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(async::detail::helper_thread_count(), 0u);
  HelpedWalk::Seen seen;
  EXPECT_EQ(HelpedWalk::paths_of(walk_folder(h.root, 1'000'000, h.filter(seen))), h.expected);
  async::detail::set_helper_keep_alive(async::kHelperKeepAlive);
}

// Every folder of a walk is listed at its caller's nice value and I/O
// priority, whether a walk at another priority left helpers parked or not
// (a background pass at nice 19 must not slow a copy's walk, nor a copy's
// walk lift the background pass).
TEST(Archive, AWalkIsListedAtItsCallersPriority) {
  HelpedWalk h;
  auto walk_at = [&](bool lowered) {
    HelpedWalk::Seen seen;
    std::pair<int, int> caller{};
    std::vector<std::string> got;
    std::thread([&] {
      if (lowered) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
        constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
        ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
      }
      caller = HelpedWalk::priority_here();
      got = HelpedWalk::paths_of(walk_folder(h.root, 1'000'000, h.filter(seen)));
    }).join();
    EXPECT_EQ(got, h.expected);
    std::lock_guard lock(seen.mu);
    EXPECT_FALSE(seen.alone) << "no helper listed";
    return std::make_pair(caller, seen.priorities);
  };
  std::pair<int, int> callers[2];
  for (int round = 0; round < 4; ++round) {
    bool lowered = round % 2 == 0;
    auto [caller, priorities] = walk_at(lowered);
    callers[lowered] = caller;
    for (auto p : priorities)
      ASSERT_EQ(p, caller) << "round " << round << ": listed at nice " << p.first << " io " << p.second
                           << ", asked at nice " << caller.first << " io " << caller.second;
  }
  EXPECT_NE(callers[0], callers[1]) << "the test itself runs at nice 19 in the idle I/O class";
}

}  // namespace
}  // namespace j8::transfer
