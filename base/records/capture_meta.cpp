#include "base/records/capture_meta.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <set>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"

namespace j8::records {

namespace fs = std::filesystem;

std::string capture_meta_file_text(const CaptureMeta& meta) {
  boost::json::value v = json::to_value(meta);  // every member but `file`
  v.as_object()["file"] = meta.file;
  return json::write_pretty(v);
}

bool is_plain_capture_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_valid_capture_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string_view capture_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "video/mp4") return "mp4";
  if (mime == "video/quicktime") return "mov";
  return "bin";
}

bool is_own_capture_file(const CaptureMeta& meta) {
  return is_valid_capture_id(meta.id) && meta.file == meta.id + "." + std::string(capture_extension(meta.mime));
}

std::string new_capture_id() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  char millis[8];
  std::snprintf(millis, sizeof millis, "%03d", static_cast<int>(ms % 1000));
  auto rnd = crypto::random_bytes(2);
  return std::string(buf) + millis + "-" + crypto::hex_encode(rnd);
}

std::vector<CaptureMeta> list_captures(const fs::path& folder) {
  std::vector<CaptureMeta> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const fs::path& p = entry.path();
    if (p.extension() != ".json") continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    CaptureMeta meta;
    try {
      meta = json::from_json<CaptureMeta>(text.str());
    } catch (const std::exception&) {
      // Unreadable metadata is neither counted nor removed.
      continue;
    }
    // The id names the metadata file the trim removes: only one that names
    // this very file, a plain name in this folder, is taken.
    if (!is_plain_capture_id(meta.id) || p.filename() != meta.id + ".json") continue;
    out.push_back(std::move(meta));
  }
  std::sort(out.begin(), out.end(), [](const CaptureMeta& a, const CaptureMeta& b) { return a.id > b.id; });
  return out;
}

std::vector<std::size_t> captures_to_trim(std::span<const CaptureMeta> newest_first, std::size_t max_count,
                                          std::uint64_t max_bytes) {
  std::size_t count = newest_first.size();
  std::uint64_t total = 0;
  for (const auto& c : newest_first) {
    total = c.bytes > UINT64_MAX - total ? UINT64_MAX : total + c.bytes;
  }
  std::vector<std::size_t> out;
  // Index 0, the newest, is kept whatever its size.
  for (std::size_t i = newest_first.size(); i-- > 1;) {
    if (count <= max_count && total <= max_bytes) break;
    out.push_back(i);
    --count;
    total -= std::min(total, newest_first[i].bytes);
  }
  return out;
}

CaptureStore::CaptureStore(fs::path folder, StateFileWriter write_file)
    : folder_(std::move(folder)), write_file_(std::move(write_file)) {}

CaptureMeta CaptureStore::write_capture_meta(CaptureMeta meta, const fs::path& media) {
  if (!is_plain_capture_id(meta.id)) throw j8::Error("capture id " + meta.id + " is not a plain file name");
  std::lock_guard lock(mu_);
  meta.bytes = fs::file_size(media);  // throws the system's failure unchanged
  meta.file = media.filename().string();
  std::string text = capture_meta_file_text(meta);
  try {
    write_file_(folder_ / (meta.id + ".json"), text);
  } catch (const std::exception& e) {
    throw j8::Error(error_chain(e));
  }
  trim_locked();
  return meta;
}

void CaptureStore::trim() {
  std::lock_guard lock(mu_);
  trim_locked();
}

void CaptureStore::trim_locked() {
  auto list = list_captures(folder_);
  for (std::size_t i : captures_to_trim(list, max_count_, max_bytes_)) {
    std::error_code ec;
    const fs::path file(list[i].file);
    // Only a plain name inside the folder: a damaged metadata file must not
    // point the removal elsewhere.
    if (!file.empty() && file == file.filename() && file != "." && file != "..") fs::remove(folder_ / file, ec);
    if (is_plain_capture_id(list[i].id)) fs::remove(folder_ / (list[i].id + ".json"), ec);
  }
}

CaptureStore::Location CaptureStore::new_capture_location(std::string_view mime) {
  try {
    j8::fs::ensure_private_dir(folder_);
  } catch (const std::exception& e) {
    throw j8::Error(error_chain(e));
  }
  Location l;
  l.id = new_capture_id();
  l.path = folder_ / (l.id + "." + std::string(capture_extension(mime)));
  return l;
}

CaptureMeta CaptureStore::store_capture(CaptureMeta meta, std::string_view media) {
  Location l = new_capture_location(meta.mime);
  meta.id = l.id;
  try {
    write_file_(l.path, media);
  } catch (const std::exception& e) {
    throw j8::Error(error_chain(e));
  }
  try {
    return write_capture_meta(std::move(meta), l.path);
  } catch (const std::exception& e) {
    // No metadata names the media: it would never be counted or trimmed.
    std::error_code ec;
    fs::remove(l.path, ec);
    throw j8::Error(error_chain(e));
  }
}

std::optional<CaptureMeta> CaptureStore::get_capture(std::string_view id) {
  if (!is_valid_capture_id(id)) return std::nullopt;
  std::lock_guard lock(mu_);
  std::ifstream in(folder_ / (std::string(id) + ".json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  CaptureMeta meta;
  try {
    meta = json::from_json<CaptureMeta>(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (meta.id != id || !is_own_capture_file(meta)) return std::nullopt;
  return meta;
}

std::vector<CaptureMeta> CaptureStore::list(std::size_t limit, const std::optional<std::string>& kind) {
  std::lock_guard lock(mu_);
  std::vector<CaptureMeta> out;
  for (auto& m : list_captures(folder_)) {
    if (out.size() >= limit) break;
    // Still counted by the trim, but never shown: its media is not served.
    if (m.file.empty() || m.file.find_first_of("/\\") != std::string::npos) continue;
    if (kind && m.kind != *kind) continue;
    out.push_back(std::move(m));
  }
  return out;
}

int CaptureStore::open_media(const CaptureMeta& meta) const {
  if (!is_own_capture_file(meta)) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw std::system_error(errno, std::generic_category());
  int fd = ::openat(dir, meta.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  int err = errno;
  ::close(dir);
  if (fd < 0) throw std::system_error(err, std::generic_category());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  }
  // Blocking reads from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void CaptureStore::prune_orphans() {
  std::lock_guard lock(mu_);
  std::set<std::string> named;
  for (const auto& m : list_captures(folder_)) named.insert(m.file);
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::string ext = entry.path().extension().string();
    if (ext != ".mp4" && ext != ".mov" && ext != ".png" && ext != ".jpg" && ext != ".bin") continue;
    if (named.count(name) || !entry.is_regular_file(ec)) continue;
    fs::remove(entry.path(), ec);
  }
}

}  // namespace j8::records
