// The blocking jobs of the captures and clipboard-sync roads: each takes its
// inputs by value, runs once to its end on one blocking-pool thread and hands
// back one result. Call them inside async::run_blocking, never on a worker.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/records/capture_meta.hpp"
#include "j8/daemon/clipboard/sync_messages.hpp"
#include "j8/daemon/clipboard/sync_session.hpp"

namespace j8::daemon::clipboard {

// The newest capture (of `kind` when given) whose media can be served, or none.
std::optional<records::CaptureMeta> latest_capture_job(std::shared_ptr<records::CaptureStore> store,
                                                       std::optional<std::string> kind);

// write_capture_meta on the store; its failures pass through unchanged.
records::CaptureMeta write_capture_meta_job(std::shared_ptr<records::CaptureStore> store, records::CaptureMeta meta,
                                            std::filesystem::path media);

// A received clip written to the clipboard, then the clipboard read back:
// the read's content hash, none when the read found nothing or failed. A
// failed write is the write's error text, and nothing is read.
struct Applied {
  std::optional<std::string> hash;
};
std::variant<Applied, std::string> apply_clip_job(ClipContent content, ClipboardAccess clipboard);

// A local change as a clip message with the content it was made of, or the
// refusal (the content is then dropped).
struct EncodedWithContent {
  EncodedClip clip;
  ClipContent content;
};
std::variant<EncodedWithContent, NotSent> encode_clip_job(std::string origin, std::string id, ClipContent content,
                                                          std::uint64_t max_text_bytes, std::uint64_t max_png_bytes,
                                                          bool images);

}  // namespace j8::daemon::clipboard
