/*
 * Checks the files API below the HTTP layer by calling its functions directly: path rules, listing
 * order, byte ranges, bundles, partial uploads, the digest cache and the gate for bulk transfers.
 * File tests work in a TempDir on the real file system, since links, allocated blocks and free
 * space are part of what they check. Refusals are turned into "code: message" text by api_message,
 * so a test can compare both at once. Coroutines are run to their end with Runtime::block_on.
 * Several tests build up state step by step, so the order of their calls matters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/text/unicode.hpp"
#include "base/transfer/archive.hpp"
#include "j8/daemon/files/bulk_gate.hpp"
#include "j8/daemon/files/digest_cache.hpp"
#include "j8/daemon/files/handlers.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/files/uploads.hpp"

namespace j8::daemon::files {
namespace {

namespace fs = std::filesystem;
using transfer::extract_bundle;
using transfer::safe_relative_path;
using transfer::walk_folder;
using transfer::write_bundle;

using j8::fs::test::TempDir;

// Creates missing parent folders first, so a test can lay out a tree by its files alone. It also
// follows a link at the path and replaces what a file held.
void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only ApiError becomes text. Any other exception passes through and fails the test, so an
// unexpected kind of error is not mistaken for a refusal.
std::string api_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ApiError& e) {
    return std::string(e.code()) + ": " + e.display();
  }
  return "ok";
}

TEST(FilesPaths, TextRules) {
  // 4096 bytes in names of 255; a name of 256 bytes in two-byte letters.
  std::string long_path = "/";
  // 1 + 15 * 256 + 255 = 4096 bytes, with each name at its own limit of 255. One more letter also
  // makes the last name 256 bytes, yet the expected answer is about the whole path, so that check
  // has to come first.
  for (int i = 0; i < 15; ++i) long_path += std::string(255, 'a') + "/";
  long_path += std::string(255, 'a');
  std::string name256;
  // 128 letters of two bytes each: the limit counts bytes, so a name of only 128 letters is still
  // refused.
  for (int i = 0; i < 128; ++i) name256 += "\u00e9";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "bad_request: path must not be empty"},
      {std::string("/a\0b", 4), "bad_request: path contains a NUL byte"},
      {long_path, "ok"},
      {long_path + "a", "bad_request: path is too long (max 4096 bytes)"},
      {"/x/" + std::string(255, 'n'), "ok"},
      {"/x/" + std::string(256, 'n') + "/y", "bad_request: names longer than 255 bytes are not accepted: File name too long (got \"/x/" +
                                                 std::string(256, 'n') + "/y\")"},
      {"~/" + name256, "bad_request: names longer than 255 bytes are not accepted: File name too long (got \"~/" + name256 + "\")"},
      {"//server/share", "bad_request: network paths (//host/share) are not accepted; use a path on a local drive. (got \"//server/share\")"},
      {"relative/x", "bad_request: path must be absolute or start with ~/ (got \"relative/x\")"},
      {"~docs", "bad_request: path must be absolute or start with ~/ (got \"~docs\")"},
      {"~", "ok"},
      {"~/x", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_message([&] { validate_destination_path(c.in); }), c.out) << c.in.substr(0, 40);
  }
  ::setenv("HOME", "/home/someone", 1);
  // With two slashes the rest after "~/" is "/docs", an absolute path. Joining that to the home
  // folder with operator/ would drop the home folder, so the result must still lie under HOME.
  EXPECT_EQ(validate_destination_path("~//docs"), fs::path("/home/someone/docs"));
}

TEST(FilesPaths, DestinationRules) {
  TempDir t;
  write_file(t.path() / "file.txt", "x");
  EXPECT_EQ(api_message([&] { resolve_destination_dir_now("/", false); }), "bad_request: path has no file name");
  // The folder "a" does not exist, yet the answer is about the dots, so they are refused before
  // the parent is looked up.
  EXPECT_EQ(api_message([&] { resolve_destination_dir_now((t.path() / "a/../b").string(), false); }),
            "bad_request: path must not contain . or .. components");
  EXPECT_EQ(api_message([&] { resolve_destination_dir_now((t.path() / "file.txt/x").string(), false); }),
            "bad_request: destination parent is not a directory");
  fs::create_directory(t.path() / "real");
  fs::create_directory_symlink(t.path() / "real", t.path() / "link");
  auto d = resolve_destination_dir_now((t.path() / "link/new.bin").string(), false);
  // The link in the parent is resolved, while new.bin itself need not exist. The expected side is
  // canonical too, because the temporary folder may itself be reached through a link.
  EXPECT_EQ(d.path(), fs::canonical(t.path()) / "real/new.bin");
  EXPECT_EQ(api_message([&] { check_destination_path_now((t.path() / "missing").string()); }).substr(0, 25),
            "not_found: cannot resolve");
}

TEST(FilesReads, ListingOrder) {
  struct In {
    std::string name, kind;
  };
  std::vector<In> in{{"Beta", "file"}, {"alpha", "file"}, {"zeta", "dir"}, {"Ébène", "file"}, {"link", "symlink"},
                     {"Apple", "dir"}, {"beta", "file"}, {"ébène", "file"}, {"ab", "file"}, {"a", "file"}};
  std::vector<std::pair<std::string, records::ListEntry>> kept;
  for (const auto& e : in) {
    records::ListEntry le;
    le.name = e.name;
    le.kind = e.kind;
    // The lowered name travels beside its entry as the sort key, so the comparison is handed ready
    // keys and the shown name keeps its case.
    kept.emplace_back(text::unicode_lower(e.name), le);
  }
  // A stable sort is needed for names that are equal once lowered: "Beta" came before "beta" in
  // the input and has to stay there. The link is sorted among the files, not with the folders.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return file_entry_order(a.second, a.first, b.second, b.first); });
  std::vector<std::string> names;
  for (const auto& [k, e] : kept) names.push_back(e.name);
  // Folders first; equal lowered names keep their order; "é" sorts by its
  // bytes, after ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"Apple", "zeta", "a", "ab", "alpha", "Beta", "beta", "link", "Ébène",
                                             "ébène"}));
}

TEST(FilesReads, ByteRanges) {
  using R = ByteRange;
  // Both ends are inclusive, so the last three of ten bytes are 7 to 9, and an end of 100 is cut
  // back to 9.
  auto part = [](std::uint64_t a, std::uint64_t b) { return R{RangeKind::part, a, b}; };
  // The two outcomes differ. A range that is understood but selects nothing, such as "bytes=10-"
  // or "bytes=-0" for ten bytes, is unsatisfiable. Text that is not understood, several ranges, a
  // number too large for 64 bits, or an empty file gives the whole file, as if no range had been
  // sent.
  R whole{}, unsat{RangeKind::unsatisfiable};
  struct Case {
    std::optional<std::string> h;
    std::uint64_t size;
    R out;
  } cases[] = {
      {"bytes=0-", 10, part(0, 9)},     {"bytes=5-100", 10, part(5, 9)}, {"bytes=-3", 10, part(7, 9)},
      {"bytes=-20", 10, part(0, 9)},    {"bytes=0-0", 10, part(0, 0)},   {"bytes=10-", 10, unsat},
      {"bytes=-0", 10, unsat},          {"bytes=3-2", 10, unsat},        {"bytes=0-1,4-5", 10, whole},
      {"items=0-1", 10, whole},         {"bytes=abc", 10, whole},        {"bytes=-", 10, whole},
      {" bytes= +2 - +3 ", 10, part(2, 3)}, {"bytes=0-5", 0, whole},    {std::nullopt, 10, whole},
      {"bytes=99999999999999999999-", 10, whole},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    // The view points into the case's own string, which outlives the call.
    if (c.h) h = *c.h;
    EXPECT_EQ(parse_byte_range(h, c.size), c.out) << c.h.value_or("(none)");
  }
}

TEST(FilesArchive, BundleRoundTripAndRefusals) {
  TempDir t;
  write_file(t.path() / "src/a.txt", "alpha");
  // The name field of a tar header holds 100 bytes, so a name of 150 letters comes back intact
  // only if the bundle carries it in another way.
  write_file(t.path() / "src/sub/" / std::string(150, 'n'), "long name");
  auto walk = walk_folder(t.path() / "src", 100, {});
  // The three entries are a.txt, sub and the long file. A folder comes before what it holds, so
  // unpacking can create it first.
  ASSERT_EQ(walk.entries.size(), 3u);
  EXPECT_EQ(walk.entries[0].path, "a.txt");
  EXPECT_EQ(walk.entries[1].path, "sub");
  std::string tar = write_bundle(t.path() / "src", walk.entries, {});
  EXPECT_EQ(tar.size() % 512, 0u);
  // A tar archive ends with two blocks of 512 zero bytes.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));

  fs::create_directory(t.path() / "out");
  auto sum = extract_bundle(t.path() / "out", tar, {});
  EXPECT_EQ(sum.files, 2u);
  EXPECT_EQ(sum.dirs, 1u);
  EXPECT_EQ(read_file(t.path() / "out/sub" / std::string(150, 'n')), "long name");

  // A member under a link in the destination is refused, the link's target untouched.
  fs::create_directory(t.path() / "elsewhere");
  fs::create_directory(t.path() / "out2");
  fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "out2/sub");
  // Caught by hand rather than with EXPECT_THROW because the message has to name the link that
  // stopped the unpacking; ADD_FAILURE covers the case where nothing is thrown.
  try {
    extract_bundle(t.path() / "out2", tar, {});
    ADD_FAILURE() << "unpacked through a link";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "refusing to replace the symlink " + (t.path() / "out2/sub").string());
  }
  EXPECT_TRUE(fs::is_empty(t.path() / "elsewhere"));

  // The write check sees every target and can refuse.
  auto refused = [&](const fs::path& p) -> std::optional<std::string> {
    if (p.filename() == "a.txt") return std::string("no");
    return std::nullopt;
  };
  fs::create_directory(t.path() / "out3");
  EXPECT_THROW(extract_bundle(t.path() / "out3", tar, refused), std::system_error);
  EXPECT_FALSE(fs::exists(t.path() / "out3/a.txt"));

  // A folder where a file member goes is refused and keeps its contents;
  // no temporary file is left beside it.
  write_file(t.path() / "out4/a.txt/kept", "kept");
  try {
    extract_bundle(t.path() / "out4", tar, {});
    ADD_FAILURE() << "replaced a folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), (t.path() / "out4/a.txt").string() + " is a directory");
  }
  EXPECT_EQ(read_file(t.path() / "out4/a.txt/kept"), "kept");
  for (const auto& e : fs::directory_iterator(t.path() / "out4"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".j8put-")) << e.path();
}

TEST(FilesArchive, SafeNames) {
  // Harmless parts are tidied: "." is dropped and a backslash counts as a separator. What would
  // leave the destination, names a drive, contains a NUL or leaves no name at all gives no path.
  // The explicit length of 3 keeps the NUL inside the view.
  EXPECT_EQ(safe_relative_path("a/./b"), fs::path("a/b"));
  EXPECT_EQ(safe_relative_path("a\\b"), fs::path("a/b"));
  for (std::string_view bad : std::vector<std::string_view>{"", "/etc/passwd", "../x", "a/../../x", "C:x", ".", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(safe_relative_path(bad)) << bad;
  }
}

TEST(FilesUploads, PartialFilesResumeAndRefuseLinks) {
  TempDir t;
  // The upload functions take the folder as an open descriptor and the two files as bare names
  // inside it.
  j8::fs::Fd folder(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  fs::path dest = t.path() / "big.bin";
  std::string data_name = upload_temp_name(dest, "pp"), state_name = upload_temp_name(dest, "pstate");
  EXPECT_TRUE(data_name.starts_with(".j8put-"));
  // Between the prefix and the suffix stand 16 characters, so the name has a fixed length however
  // long the destination is.
  EXPECT_EQ(data_name.size(), std::string(".j8put-0123456789abcdef.pp").size());

  // 1000 bytes in chunks of 300 make 4 chunks, the last one holding 100 bytes.
  auto first = open_partial_upload(folder.get(), state_name, data_name, dest, 1000, 300, 4, false);
  EXPECT_FALSE(first.resumed);
  struct stat st {};
  ASSERT_EQ(::fstat(first.file.get(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  // st_blocks counts units of 512 bytes really allocated. A sparse file would show the right
  // st_size but too few blocks.
  EXPECT_GE(st.st_blocks * 512, 1000) << "the space is taken at the start";

  // Each done pair is a first chunk and the one after the last. [0,2] marks chunks 0 and 1, and
  // [3,9] is cut off at the chunk count of 4 and marks only chunk 3. That gives the map 1, 1, 0, 1
  // and a count of 3.
  write_file(t.path() / state_name, R"({"v":1,"path":")" + dest.string() + R"(","size":1000,"chunk":300,"chunks":4,"done":[[0,2],[3,9]]})");
  auto again = open_partial_upload(folder.get(), state_name, data_name, dest, 1000, 300, 4, false);
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(again.map, (std::vector<std::uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(again.done_count, 3u);

  // Trailing text, or another chunk size: start over.
  write_file(t.path() / state_name, R"({"v":1,"path":")" + dest.string() + R"(","size":1000,"chunk":300,"chunks":4,"done":[[0,2]]} x)");
  EXPECT_FALSE(open_partial_upload(folder.get(), state_name, data_name, dest, 1000, 300, 4, false).resumed);

  // A link planted at the data file's name is removed, never followed.
  write_file(t.path() / "victim", "keep");
  fs::remove(t.path() / data_name);
  fs::create_symlink(t.path() / "victim", t.path() / data_name);
  auto fresh = open_partial_upload(folder.get(), state_name, data_name, dest, 10, 300, 1, false);
  EXPECT_EQ(read_file(t.path() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(t.path() / data_name));

  // More than the file system holds is refused before anything fills it:
  // its free space, watched all along, never runs low (a failing
  // fallocate holds the disk full until the refusal, for every program).
  auto free_bytes = [&] {
    struct statvfs v {};
    return ::statvfs(t.path().c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
  };
  const std::uint64_t free_before = free_bytes();
  std::atomic<bool> refused{false};
  // Needs no atomic: only the watching thread touches it until join, and it is read here after
  // that.
  std::uint64_t least_free = free_before;
  std::thread watch([&] {
    while (!refused) least_free = std::min(least_free, free_bytes());
  });
  const std::string too_big = api_message([&] {
    // 65536 chunks of 16777216 bytes make 2^40 bytes.
    open_partial_upload(folder.get(), state_name, data_name, dest, records::kMaxUploadSize, 16777216, 65536, true);
  });
  refused = true;
  watch.join();
  EXPECT_EQ(too_big.substr(0, 42), "bad_request: not enough free space for the");
  // Half leaves room for what other programs write in the meantime, while a file system filled
  // even briefly would be noticed.
  EXPECT_GT(least_free, free_before / 2) << "free before: " << free_before;
  // A refused upload leaves neither file behind, not even those of the earlier steps under the
  // same names.
  EXPECT_FALSE(fs::exists(t.path() / data_name));
  EXPECT_FALSE(fs::exists(t.path() / state_name));
}

// Bytes kept for hashing count against the session's bound and the
// daemon's until the last holder lets go; beyond either, none are kept.
TEST(FilesUploads, BytesKeptForHashingStayWithinBothBounds) {
  auto session_a = std::make_shared<Permits>(10), session_b = std::make_shared<Permits>(10);
  auto total = std::make_shared<Permits>(15);
  auto bytes = [](std::size_t n) { return std::make_shared<crypto::Bytes>(n, std::uint8_t{7}); };
  // Takes 6 of the session's 10 and 6 of the shared 15. Another 5 would make 11 for the session,
  // so they are refused although the shared bound has room.
  auto a1 = held_for_hashing(bytes(6), session_a, total);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->size(), 6u);
  EXPECT_FALSE(held_for_hashing(bytes(5), session_a, total)) << "past the session's bound";
  // The session has room for 10, but 6 + 10 = 16 is past the shared 15. Whatever the session had
  // granted must be given back, which the check of session_b confirms.
  auto b1 = held_for_hashing(bytes(10), session_b, total);
  EXPECT_FALSE(b1) << "past the daemon's bound";
  EXPECT_EQ(session_b->used(), 0u) << "a refusal takes nothing";
  // 6 + 9 = 15 reaches the shared bound exactly, which is still allowed.
  auto b2 = held_for_hashing(bytes(9), session_b, total);
  ASSERT_TRUE(b2);
  EXPECT_EQ(total->used(), 15u);
  // Dropping the last holder returns its 6 to both counts, so the final request fits again: 9 + 6
  // = 15.
  a1.reset();
  EXPECT_EQ(session_a->used(), 0u);
  EXPECT_EQ(total->used(), 9u);
  EXPECT_TRUE(held_for_hashing(bytes(6), session_a, total));
}

TEST(FilesDigests, CacheKeepsAtMost256FilledKeys) {
  DigestCache cache;
  // When the 257th key comes in, only 256 are filled, so nothing is pruned yet. The next new key
  // finds 257 filled ones and clears them, which leaves just itself.
  for (std::uint64_t i = 0; i < 257; ++i) {
    auto c = cache.cell({"/f", i, 0});
    c->digest = "d";
  }
  EXPECT_EQ(cache.size(), 257u);  // pruned only when a new key comes in
  cache.cell({"/new", 0, 0});
  EXPECT_EQ(cache.size(), 1u);
  // The cell exists but has no digest yet, so it counts as not cached, just like a key never seen.
  EXPECT_FALSE(cache.cached({"/new", 0, 0}));
  EXPECT_FALSE(cache.cached({"/never", 0, 0}));
  EXPECT_EQ(cache.size(), 1u);  // looking inserts nothing

  // Two hashes of one unchanged file: the second is answered from the cache.
  async::Runtime rt;
  TempDir t;
  write_file(t.path() / "f", "hello");
  auto shared = std::make_shared<DigestCache>();
  auto hash = [&] {
    int fd = ::open((t.path() / "f").c_str(), O_RDONLY);
    // 5 is the length of "hello". Both calls give the same size and time, and these decide whether
    // the cached digest is used.
    return rt.block_on(hash_file_blake3(shared, fd, 5, 7));
  };
  std::string first = hash();
  EXPECT_EQ(first, crypto::hex_encode(crypto::blake3(crypto::as_bytes(std::string_view("hello")))));
  write_file(t.path() / "f", "HELLO");  // same size and time as given: the cached digest stands
  EXPECT_EQ(hash(), first);
}

TEST(FilesGate, BulkRoutes) {
  async::Runtime rt;
  FilesServices s;
  bool relayed = false;
  // Captures relayed by reference, so changing the variable changes the answer of later checks.
  // The lambda is stored in the services and so outlives the coroutine that uses its capture.
  s.relay_only = [&](std::string) -> boost::asio::awaitable<bool> { co_return relayed; };
  auto check = [&](std::optional<std::uint64_t> size, state::CallerVia via, bool here) {
    state::Caller c;
    c.via = via;
    c.is_local = here;
    return api_message([&] { rt.block_on(check_bulk_route(size, s, c)); });
  };
  // 1048576 bytes is the largest size that passes, and one more is refused. An unknown size is
  // refused on this route as well, since nothing shows that it is small.
  EXPECT_EQ(check(1048576, state::CallerVia::connect, false), "ok");
  EXPECT_EQ(check(1048577, state::CallerVia::connect, false).substr(0, 40), "connect_bulk: Needs a direct connection ");
  EXPECT_EQ(check(std::nullopt, state::CallerVia::connect, false).substr(0, 12), "connect_bulk");
  EXPECT_EQ(check(std::nullopt, state::CallerVia::local, true), "ok");
  EXPECT_EQ(check(5u << 20, state::CallerVia::tailnet, false), "ok");
  relayed = true;
  EXPECT_EQ(check(5u << 20, state::CallerVia::tailnet, false).substr(0, 55), "relay_only: this transfer is larger than 1 MB and the o");
  // is_local decides before the route does: the same size over the same relayed path passes for a
  // caller on this machine.
  EXPECT_EQ(check(5u << 20, state::CallerVia::tailnet, true), "ok");
}

// Pieces of 1 MiB or less of one file add up per caller and file: a file
// does not get through a relay in small ranges or writes either.
TEST(FilesGate, RelayedPiecesOfOneFileAddUp) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Step {
    std::string caller;
    state::CallerVia via;
    bool relayed;  // what the path classification answers
    std::string file;
    bool starts_over;
    std::uint64_t size;
    std::string want;  // the answer's code, or "ok"
  };
  // The steps share one window and build on each other. For connect:ab, MiB - 1 is counted, 2 more
  // would make MiB + 1 and are refused without being counted, so 1 still fits and fills the limit,
  // and the next 1 is refused.
  const Step steps[] = {
      {"laptop", state::CallerVia::tailnet, true, "/big", false, MiB / 2, "ok"},
      {"laptop", state::CallerVia::tailnet, true, "/big", false, MiB / 2, "ok"},
      {"laptop", state::CallerVia::tailnet, true, "/big", false, 1, "relay_only"},
      {"laptop", state::CallerVia::tailnet, true, "/other", false, MiB, "ok"},       // per file
      {"phone", state::CallerVia::tailnet, true, "/big", false, MiB, "ok"},          // per caller
      {"laptop", state::CallerVia::tailnet, false, "/big", false, MiB, "ok"},        // a direct path counts nothing
      {"laptop", state::CallerVia::tailnet, true, "/big", false, 1, "relay_only"},
      {"laptop", state::CallerVia::direct, true, "/put", true, MiB, "ok"},
      {"laptop", state::CallerVia::direct, true, "/put", false, 1, "relay_only"},
      {"laptop", state::CallerVia::direct, true, "/put", true, MiB, "ok"},           // a write from 0 truncated the rest
      {"connect:ab", state::CallerVia::connect, false, "/big", false, MiB - 1, "ok"},  // R8 Aririre is a relay itself
      {"connect:ab", state::CallerVia::connect, false, "/big", false, 2, "connect_bulk"},
      {"connect:ab", state::CallerVia::connect, false, "/big", false, 1, "ok"},
      {"connect:ab", state::CallerVia::connect, false, "/big", false, 1, "connect_bulk"},
  };
  async::Runtime rt;
  FilesServices s;
  bool relayed = false;
  s.relay_only = [&](std::string) -> boost::asio::awaitable<bool> { co_return relayed; };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.caller + " " + st.file + " " + std::to_string(st.size));
    relayed = st.relayed;
    state::Caller c;
    c.node = st.caller;
    c.via = st.via;
    FilePiece piece{st.file, st.starts_over};
    std::string got = api_message([&] { rt.block_on(check_bulk_route(st.size, s, c, &piece)); });
    // A refusal is compared by the code before the colon. "ok" has none, so find gives npos and
    // the whole text is kept.
    EXPECT_EQ(got.substr(0, got.find(':')), st.want);
  }
  // Whole small files are not pieces: the same file again and again passes.
  state::Caller c;
  c.node = "connect:ab";
  c.via = state::CallerVia::connect;
  // No FilePiece is passed, so each call is judged by its own size alone and 4 MiB in total go
  // through.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(api_message([&] { rt.block_on(check_bulk_route(MiB, s, c)); }), "ok");
  // Nor is anything counted for this machine's own callers.
  c.is_local = true;
  c.via = state::CallerVia::local;
  FilePiece piece{"/big"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(api_message([&] { rt.block_on(check_bulk_route(MiB, s, c, &piece)); }), "ok");
}

TEST(FilesGate, RelayWindowForgetsAfterTenMinutesAndIsBounded) {
  constexpr std::uint64_t MiB = 1 << 20;
  RelayWindow w;
  // All times are given relative to this one, so the test spans half an hour without waiting.
  auto t0 = RelayWindow::Clock::now();
  EXPECT_TRUE(w.take("a", "/f", MiB, false, MiB, t0));
  EXPECT_FALSE(w.take("a", "/f", 1, false, MiB, t0 + std::chrono::minutes(9)));
  // At exactly ten minutes the first piece has expired, so a full MiB fits again.
  EXPECT_TRUE(w.take("a", "/f", MiB, false, MiB, t0 + std::chrono::minutes(10)));
  EXPECT_FALSE(w.take("a", "/f", MiB + 1, true, MiB, t0 + std::chrono::minutes(30)));  // one piece over the limit

  // A full table refuses new files rather than letting them pass uncounted,
  // until its pieces age out.
  RelayWindow full;
  // Fills all 8192 places with one small piece each, under the file names "0" to "8191".
  for (std::size_t i = 0; i < RelayWindow::kMaxTracked; ++i) ASSERT_TRUE(full.take("a", std::to_string(i), 1, false, MiB, t0));
  EXPECT_FALSE(full.take("b", "/new", 1, false, MiB, t0 + std::chrono::minutes(1)));
  EXPECT_TRUE(full.take("a", "0", 1, false, MiB, t0 + std::chrono::minutes(1)));  // a known one still counts
  // The pieces from t0 are 11 minutes old by now, and the second one of file "0" is exactly 10, so
  // every entry is dropped and there is room for a new one.
  EXPECT_TRUE(full.take("b", "/new", 1, false, MiB, t0 + std::chrono::minutes(11)));
}

}  // namespace
}  // namespace j8::daemon::files
