#include "j8/daemon/clipboard/jobs.hpp"

#include <unistd.h>

#include <limits>
#include <system_error>

namespace j8::daemon::clipboard {

std::optional<records::CaptureMeta> latest_capture_job(std::shared_ptr<records::CaptureStore> store,
                                                       std::optional<std::string> kind) {
  // A record whose media cannot be served (a name the store never gives,
  // a link, a file gone) is passed over for the next older one.
  for (auto& meta : store->list(std::numeric_limits<std::size_t>::max(), kind)) {
    try {
      ::close(store->open_media(meta));
      return std::move(meta);
    } catch (const std::system_error&) {
    }
  }
  return std::nullopt;
}

records::CaptureMeta write_capture_meta_job(std::shared_ptr<records::CaptureStore> store, records::CaptureMeta meta,
                                            std::filesystem::path media) {
  return store->write_capture_meta(std::move(meta), media);
}

std::variant<Applied, std::string> apply_clip_job(ClipContent content, ClipboardAccess clipboard) {
  try {
    clipboard.write(std::move(content));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  Applied out;
  try {
    if (auto back = clipboard.read()) out.hash = clip_content_hash(*back);
  } catch (const std::exception&) {
    // What the read could not tell, the caller takes from what it wrote.
  }
  return out;
}

std::variant<EncodedWithContent, NotSent> encode_clip_job(std::string origin, std::string id, ClipContent content,
                                                          std::uint64_t max_text_bytes, std::uint64_t max_png_bytes,
                                                          bool images) {
  auto outcome = encode_clip_message(content, origin, id, max_text_bytes, max_png_bytes, images);
  if (auto* refused = std::get_if<NotSent>(&outcome)) return std::move(*refused);
  return EncodedWithContent{std::move(std::get<EncodedClip>(outcome)), std::move(content)};
}

}  // namespace j8::daemon::clipboard
