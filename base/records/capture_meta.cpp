#include "base/records/capture_meta.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/error/error.hpp"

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
  for (std::size_t i : captures_to_trim(list)) {
    std::error_code ec;
    const fs::path file(list[i].file);
    // Only a plain name inside the folder: a damaged metadata file must not
    // point the removal elsewhere.
    if (!file.empty() && file == file.filename() && file != "." && file != "..") fs::remove(folder_ / file, ec);
    if (is_plain_capture_id(list[i].id)) fs::remove(folder_ / (list[i].id + ".json"), ec);
  }
}

}  // namespace j8::records
