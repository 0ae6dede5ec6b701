#include "j8/daemon/machine/update_apply.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/error/error.hpp"
#include "base/process/own_program.hpp"
#include "base/process/process.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/machine/release_manifest.hpp"
#include "j8/daemon/machine/update_check.hpp"

namespace j8::daemon::machine {
namespace {

namespace stdfs = std::filesystem;
constexpr std::uint64_t kDownloadCap = 419'430'400;
constexpr std::size_t kHashRead = 262'144;

const device_records::Asset& asset_of(const device_records::Manifest& m) {
  auto it = m.assets.find(std::string(kBuildTarget));
  if (it == m.assets.end()) throw j8::Error(fmt::format("the release has no build for {}", kBuildTarget));
  return it->second;
}

struct Download {
  std::FILE* file = nullptr;
  crypto::Sha256 hash;
  std::uint64_t total = 0, cap = 0;
  bool over = false, write_failed = false;
};

std::size_t on_chunk(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::size_t len = size * n;
  if (d->total + len > d->cap) {
    d->over = true;
    return 0;
  }
  if (std::fwrite(data, 1, len, d->file) != len) {
    d->write_failed = true;
    return 0;
  }
  d->total += len;
  d->hash.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), len));
  return len;
}

}  // namespace

stdfs::path staged_binary_path(const stdfs::path& data_dir, const std::string& version) {
  return data_dir / "update" / version / "j8";
}

std::string sha256_file_hex(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw j8::Error(fmt::format("opening {}", p.string()));
  crypto::Sha256 h;
  std::vector<char> buf(kHashRead);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.gcount() > 0) {
      h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), std::size_t(in.gcount())));
    }
  }
  if (in.bad()) throw j8::Error(fmt::format("opening {}", p.string()));
  return crypto::hex_encode(h.finalize());
}

stdfs::path previous_build_path(const stdfs::path& running) {
  std::string name = running.filename().empty() ? "j8" : running.filename().string();
  return running.parent_path() / ("." + name + ".prev");
}

stdfs::path download_release_asset(const stdfs::path& data_dir, const device_records::Manifest& m) {
  const auto& asset = asset_of(m);
  stdfs::path staged = staged_binary_path(data_dir, m.version);
  try {
    if (stdfs::exists(staged) && text::ascii_lowercase(sha256_file_hex(staged)) == text::ascii_lowercase(asset.sha256)) return staged;
  } catch (...) {
  }
  std::uint64_t cap = asset.size && *asset.size < kDownloadCap ? *asset.size : kDownloadCap;
  stdfs::path part = staged;
  part += ".part";
  std::error_code ec;
  stdfs::create_directories(staged.parent_path(), ec);
  Download d;
  d.cap = cap;
  d.file = std::fopen(part.c_str(), "wb");
  if (!d.file) throw j8::Error(fmt::format("creating {}", part.string()));
  CURL* h = curl_easy_init();
  if (!h) {
    std::fclose(d.file);
    throw j8::Error("building the HTTP client");
  }
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);
  char error[CURL_ERROR_SIZE] = {};
  std::string agent = "j8/" + std::string(kOwnVersion);
  curl_easy_setopt(h, CURLOPT_URL, asset.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 1800L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(cap));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_chunk);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  bool closed = std::fclose(d.file) == 0;
  auto discard = [&] { stdfs::remove(part, ec); };
  if (d.over || rc == CURLE_FILESIZE_EXCEEDED) {
    discard();
    if (rc == CURLE_FILESIZE_EXCEEDED) {
      throw j8::Error(fmt::format("the download is larger than the {} bytes the manifest allows", cap));
    }
    throw j8::Error(fmt::format("the download exceeds {} bytes", cap));
  }
  if (code != 0 && (code < 200 || code > 299)) {
    discard();
    throw j8::Error(fmt::format("{} answered HTTP {}", asset.url, code));
  }
  if (rc != CURLE_OK || d.write_failed || !closed) {
    std::string why = d.write_failed || !closed ? std::string("writing ") + part.string()
                                                : std::string(error[0] ? error : curl_easy_strerror(rc));
    throw j8::Error(fmt::format("download interrupted: {}", why));
  }
  if (text::ascii_lowercase(crypto::hex_encode(d.hash.finalize())) != text::ascii_lowercase(asset.sha256)) {
    discard();
    throw j8::Error("the downloaded file's SHA-256 does not match the signed manifest; discarded");
  }
  if (asset.size && d.total != *asset.size) {
    discard();
    throw j8::Error(fmt::format("the downloaded size ({}) does not match the manifest ({}); discarded", d.total,
                                *asset.size));
  }
  stdfs::rename(part, staged, ec);
  if (ec) throw j8::Error(fmt::format("moving {} into place: {}", part.string(), ec.message()));
  return staged;
}

void apply_staged_update(const device_records::Manifest& m, const stdfs::path& staged, const stdfs::path& running) {
  const auto& asset = asset_of(m);
  if (text::ascii_lowercase(sha256_file_hex(staged)) != text::ascii_lowercase(asset.sha256)) {
    throw j8::Error("the staged update no longer matches the signed manifest; not applying it");
  }
  auto expires = m.expires ? audit::parse_rfc3339(*m.expires).time : std::nullopt;
  if (!expires) throw j8::Error("the release manifest has no valid expiry; not applying it");
  if (!(*expires > std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()))) {
    throw j8::Error(fmt::format("the release manifest expired on {} while the update waited; not applying it", *m.expires));
  }
  if (!is_newer_version(kOwnVersion, m.version)) {
    throw j8::Error(fmt::format("the staged update ({}) is not newer than this build ({})", m.version, kOwnVersion));
  }
  std::error_code ec;
  stdfs::permissions(staged, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     stdfs::perm_options::add, ec);
  std::string reported;
  try {
    process::CaptureOptions o;
    o.timeout = std::chrono::seconds(30);
    auto r = process::run_capture({staged.string(), "--version"}, o);
    std::istringstream words(text::to_valid_utf8(r.out));
    for (std::string w; words >> w;) reported = w;
  } catch (...) {
  }
  if (reported != m.version) {
    throw j8::Error(fmt::format("the staged binary does not report version {}; not applying it", m.version));
  }
  if (running.parent_path().empty()) throw j8::Error("the binary has no directory");
  if (running.filename().empty()) throw j8::Error("the binary has no name");
  if (process::names_removed_file(running) && !stdfs::exists(running, ec)) {
    throw j8::Error(fmt::format("{} is the kernel's name for a removed program file; not installing over it",
                                running.string()));
  }
  const std::string name = running.filename().string();
  const stdfs::path dir = running.parent_path();
  const std::string pid = std::to_string(::getpid());
  const stdfs::path fresh = dir / ("." + name + ".new-" + pid);
  const stdfs::path prev_tmp = dir / ("." + name + ".prev-" + pid);
  const stdfs::path prev = previous_build_path(running);
  stdfs::copy_file(staged, fresh, stdfs::copy_options::overwrite_existing, ec);
  if (ec) {
    throw j8::Error(fmt::format("copying the update next to {} (is that directory writable?): {}", running.string(),
                                ec.message()));
  }
  stdfs::permissions(fresh, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                stdfs::perms::others_read | stdfs::perms::others_exec,
                     ec);
  if (stdfs::exists(running)) {
    stdfs::remove(prev_tmp, ec);
    std::error_code copy_ec, move_ec;
    stdfs::copy_file(running, prev_tmp, stdfs::copy_options::overwrite_existing, copy_ec);
    if (!copy_ec) stdfs::rename(prev_tmp, prev, move_ec);
    if (copy_ec || move_ec) {
      stdfs::remove(prev_tmp, ec);
      stdfs::remove(fresh, ec);
      throw j8::Error(fmt::format("could not keep a backup of {} at {}; not installing the update: {}",
                                  running.string(), prev.string(), (copy_ec ? copy_ec : move_ec).message()));
    }
  }
  // One rename: the running program keeps its open file; the next start
  // runs the new one.
  stdfs::rename(fresh, running, ec);
  if (ec) {
    std::error_code ignored;
    stdfs::remove(fresh, ignored);
    throw j8::Error(fmt::format("putting the new binary in place: {}", ec.message()));
  }
}

}  // namespace j8::daemon::machine
