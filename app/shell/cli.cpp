/*
 * Takes a packed j8 to a runnable one by way of digests. bundled_cli_paths names the packed copy,
 * unpack_cli writes it into a staging folder while hashing it, and place_cli moves the result to a
 * folder named after its digest. That folder name is what later lets trusted_cli accept the
 * program, so find_installed_cli and locate_cli can find it again without a record elsewhere. The
 * steps go in that order: place_cli consumes the staging folder that unpack_cli leaves on success.
 * run_cli compares no digest itself, so its path has to come from one of the checked steps.
 */
#include "app/shell/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/core/command.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "base/process/process.hpp"

namespace j8::app::shell {

namespace {

constexpr std::size_t kChunk = 1 << 20;

std::string sys_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Lowers A to F and keeps other characters as they are, so "AB0f" becomes "ab0f" and text that is
// not hex simply fails the later comparison.
std::string lower_hex(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Follows links, so a link to a regular file counts; an error, such as a missing file, reads as
// false.
bool regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// Removes a staging folder; failures are left for the next run's removal.
void remove_folder(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What write_hashed did: the digest of the bytes written, or why it failed.
struct Written {
  // Stays empty when `failure` is set.
  std::string digest;
  std::optional<std::string> failure;
};

// Copies or inflates `source` into the new file `out`, hashing exactly the
// bytes written (never read back, so nobody can swap them in between).
Written write_hashed(const ResourceCli& source, int out) {
  const bool gz = source.kind == ResourceCli::Kind::gz;
  Fd in{::open(source.path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    // errno is saved first, because building the message may change it.
    int e = errno;
    return {"", gz ? "cannot read the j8 inside this app: " + sys_text(e) : "cannot copy j8: " + sys_text(e)};
  }
  crypto::Sha256 hash;
  std::vector<std::uint8_t> inbuf(kChunk), outbuf(gz ? kChunk : 0);
  // Writes first and hashes after, so the digest covers exactly what reached `out`; a failed write
  // ends the whole job.
  auto emit = [&](const std::uint8_t* p, std::size_t n) -> std::optional<std::string> {
    if (auto ec = fs::write_all(out, std::string_view(reinterpret_cast<const char*>(p), n))) return ec.message();
    hash.update(crypto::ByteView(p, n));
    return std::nullopt;
  };
  const std::string bad = "gzip could not unpack the j8 inside this app";
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, whose checksum it
  // then verifies.
  if (gz && inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {"", bad};
  // Declared after inflateInit2 has succeeded, so each later return frees the zlib state; for a
  // plain copy the pointer is null and nothing is freed.
  struct End {
    z_stream* z;
    ~End() {
      if (z) inflateEnd(z);
    }
  } end{gz ? &z : nullptr};
  // `ended` says that the last gzip member was read to its end, `started` that there was input at
  // all.
  bool ended = false, started = false;
  for (;;) {
    ssize_t n = ::read(in.fd, inbuf.data(), inbuf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", (gz ? "cannot read the j8 inside this app: " : "cannot copy j8: ") + sys_text(errno)};
    if (n == 0) break;
    if (!gz) {
      if (auto e = emit(inbuf.data(), static_cast<std::size_t>(n))) return {"", *e};
      continue;
    }
    z.next_in = inbuf.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      if (ended) {
        // Another gzip member follows, which `gzip -dc` also unpacks.
        inflateReset(&z);
        ended = false;
      }
      started = true;
      // The output buffer is reused from its start on every round, since emit has already written
      // the previous round's bytes.
      z.next_out = outbuf.data();
      z.avail_out = static_cast<uInt>(outbuf.size());
      int r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return {"", bad};
      if (auto e = emit(outbuf.data(), outbuf.size() - z.avail_out)) return {"", *e};
      if (r == Z_STREAM_END) ended = true;
      // inflate could make no progress with what it has; this is no failure, and the outer loop
      // reads more input.
      if (r == Z_BUF_ERROR) break;
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
  // An empty file never sets `started`, and a truncated one leaves `ended` false, so both are
  // refused although no inflate call failed.
  if (gz && (!started || !ended)) return {"", bad};
  return {crypto::hex_encode(hash.finalize()), std::nullopt};
}

}  // namespace

std::optional<ResourceCli> bundled_cli_paths(const stdfs::path& resources) {
  // Without this an empty path would make "j8-setup" relative to the working directory.
  if (resources.empty()) return std::nullopt;
  stdfs::path dir = resources / "j8-setup";
  if (regular_file(dir / "j8")) return ResourceCli{ResourceCli::Kind::exe, dir / "j8"};
  if (regular_file(dir / "j8.gz")) return ResourceCli{ResourceCli::Kind::gz, dir / "j8.gz"};
  return std::nullopt;
}

std::optional<std::string> sha256_file(const stdfs::path& path, std::string* error) {
  auto fail = [&](int e) -> std::optional<std::string> {
    if (error) *error = sys_text(e);
    return std::nullopt;
  };
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno);
  crypto::Sha256 hash;
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    hash.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  return crypto::hex_encode(hash.finalize());
}

bool trusted_cli(const stdfs::path& path, std::string_view expected) {
  if (!regular_file(path)) return false;
  auto digest = sha256_file(path);
  if (!digest) return false;
  const std::string& d = *digest;
  // An empty `expected`, from a build that packed no j8, can't match here and leaves the folder
  // name as the one way to be accepted.
  if (expected.size() == 64 && d == lower_hex(expected)) return true;
  std::error_code ec;
  // Links are resolved first, so ~/.local/bin/j8 may link to a placed program: for a digest
  // starting 0123456789abcdef the real folder must be "j8-0123456789abcdef".
  stdfs::path real = stdfs::canonical(path, ec);
  if (ec) return false;
  return real.parent_path().filename().string() == "j8-" + d.substr(0, 16);
}

std::optional<stdfs::path> find_installed_cli(const stdfs::path& home, std::string_view expected) {
  if (home.empty()) return std::nullopt;
  stdfs::path local = home / ".local" / "bin" / "j8";
  if (trusted_cli(local, expected)) return local;
  std::error_code ec;
  // Walks the layout place_cli creates, <version>/j8-<16 digits>/j8. A staging folder here is
  // passed over, as its program is named "j8" without the dash.
  stdfs::directory_iterator versions(home / ".j8" / "runtime", ec);
  if (ec) return std::nullopt;
  std::optional<stdfs::path> best;
  stdfs::file_time_type best_time;
  for (const auto& version : versions) {
    std::error_code inner;
    stdfs::directory_iterator placed(version.path(), inner);
    if (inner) continue;
    for (const auto& entry : placed) {
      if (!entry.path().filename().string().starts_with("j8-")) continue;
      stdfs::path program = entry.path() / "j8";
      if (!regular_file(program)) continue;
      std::error_code te;
      auto t = stdfs::last_write_time(program, te);
      // The cheap time test comes before the hashing of a whole file. With times 10, 20 and 15,
      // the third is dropped unhashed if the second was accepted; on a tie the first one found
      // stays.
      if (te || (best && t <= best_time)) continue;
      if (!trusted_cli(program, expected)) continue;
      best = program;
      best_time = t;
    }
  }
  return best;
}

std::optional<LocatedCli> locate_cli(const CliPlaces& places) {
  if (!places.exe_dir.empty() && trusted_cli(places.exe_dir / "j8", places.expected))
    return LocatedCli{places.exe_dir / "j8", true};
  if (auto found = find_installed_cli(places.home, places.expected)) return LocatedCli{*found, false};
  return std::nullopt;
}

std::optional<std::string> ensure_plain_folder(const stdfs::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder is refused instead of followed.
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return "cannot inspect " + path.string() + ": " + sys_text(e);
    // mkdir makes one level only, so callers check the parents first, from the top down.
    if (::mkdir(path.c_str(), 0700) != 0) return "cannot create " + path.string() + ": " + sys_text(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode))
    return path.string() + " is a link or not a folder; J8 Remote will not install through it";
  return std::nullopt;
}

std::variant<StagedCli, std::string> unpack_cli(const ResourceCli& source, const stdfs::path& home,
                                                std::string_view expected) {
  stdfs::path runtime = home / ".j8";
  if (auto e = ensure_plain_folder(runtime)) return *e;
  runtime /= "runtime";
  if (auto e = ensure_plain_folder(runtime)) return *e;
  // The process id keeps two running apps apart. The folder lies under runtime, so place_cli can
  // move the program with a rename.
  stdfs::path stage = runtime / (".stage-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left; otherwise mkdir would fail
  // because the folder exists.
  remove_folder(stage);
  if (::mkdir(stage.c_str(), 0700) != 0) return "cannot create " + stage.string() + ": " + sys_text(errno);
  StagedCli staged{stage / "j8", "", stage};
  // A fresh file of our own, so that nobody else holds it open for writing.
  Fd out{::open(staged.program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700)};
  if (out.fd < 0) {
    int e = errno;
    remove_folder(stage);
    return sys_text(e);
  }
  Written written = write_hashed(source, out.fd);
  if (written.failure) {
    remove_folder(stage);
    return *written.failure;
  }
  // The file must be closed before it is run, since Linux refuses to execute a file open for
  // writing. The exchange leaves -1 behind, so the destructor does not close the descriptor twice.
  if (::fchmod(out.fd, 0500) != 0 || ::close(std::exchange(out.fd, -1)) != 0) {
    int e = errno;
    remove_folder(stage);
    return sys_text(e);
  }
  staged.digest = written.digest;
  // Compared only now, because the digest is known once the last byte is written. An empty
  // `expected` is refused too. On success the folder stays, and place_cli removes it.
  if (expected.size() != 64 || staged.digest != lower_hex(expected)) {
    remove_folder(stage);
    return "the j8 inside this app does not match the one it was built with; reinstall J8 Remote";
  }
  return staged;
}

std::variant<stdfs::path, std::string> place_cli(const StagedCli& staged, const stdfs::path& home,
                                                 std::string_view version) {
  // Removes the staging folder on every way out, including success, when the program has already
  // been moved away.
  struct Cleanup {
    const stdfs::path& folder;
    ~Cleanup() { remove_folder(folder); }
  } cleanup{staged.folder};
  // The version becomes a single path component: "1.2" passes, while "1/2" or ".." would lead to
  // another folder.
  if (version.empty() || version == "." || version == ".." || version.find('/') != std::string_view::npos)
    return std::string("bad runtime path");
  const std::string components[] = {".j8", "runtime", std::string(version), "j8-" + staged.digest.substr(0, 16)};
  stdfs::path folder = home;
  for (const std::string& c : components) folder /= c;
  stdfs::path target = folder / "j8";
  // The same program already in place counts as success and the staged copy is dropped; a
  // different one is never overwritten.
  if (auto existing = sha256_file(target)) {
    if (*existing == staged.digest) return target;
    return target.string() + " exists and is not the program it should be; remove it and try again";
  }
  stdfs::path at = home;
  for (const std::string& c : components) {
    at /= c;
    if (auto e = ensure_plain_folder(at)) return *e;
  }
  // A rename puts the finished file in place in one step, so no half-written j8 appears under the
  // final name.
  if (::rename(staged.program.c_str(), target.c_str()) != 0) return "cannot place j8: " + sys_text(errno);
  return target;
}

std::string combine_output(std::string_view out, std::string_view err) {
  bool err_blank = true;
  for (char c : err) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) err_blank = false;
  }
  std::string text(out);
  if (!err_blank) {
    // Keeps the two streams on separate lines: "a" and "b\n" give "a\nb" after the trim below.
    // Error output of blanks alone is left out.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err;
  }
  std::size_t b = 0, e = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

boost::asio::awaitable<CliRun> run_cli(stdfs::path program, std::vector<std::string> args,
                                       std::chrono::seconds limit) {
  // The arguments go over as a list, not a shell line, so spaces or quotes in them need no
  // escaping.
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::CaptureOptions o;
  o.timeout = limit;
  process::CaptureResult r;
  try {
    r = co_await process::async_run_capture(argv, o);
  } catch (const process::SpawnError& e) {
    throw CommandError("spawn", std::strerror(e.error()));
  }
  if (r.timed_out) {
    throw CommandError("timeout", "`j8 " + (args.empty() ? std::string() : args[0]) + "` did not finish in " +
                                      std::to_string(limit.count()) + " s");
  }
  // A failing exit is not thrown but reported as ok = false, together with the text the program
  // printed.
  co_return CliRun{combine_output(r.out, r.err), r.status.success()};
}

}  // namespace j8::app::shell
