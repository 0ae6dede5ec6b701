// The line form of the hash-chained audit log. A stored line is the record's
// JSON object, optionally extended by "prev" (the previous line's hash), then
// by "h": BLAKE3 over the previous hash text followed by the line without
// "h". Another tool can recompute every hash from the file alone.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace j8::daemon::audit {

// "0" repeated 64 times: the previous hash of the very first line.
inline const std::string kZeroHash(64, '0');

struct ChainLine {
  std::string bytes;  // the stored line with its line feed
  std::string hash;   // 64 lower-case hex digits
};

// `json` must be one JSON object in compact form.
ChainLine audit_chain_line(std::string_view json, std::string_view prev, bool include_prev);

// The same line appended to `out`, its hash written to `hash`: no
// allocation beyond `out`'s growth, for the log's writer.
using ChainHash = std::array<char, 64>;
void append_audit_chain_line(std::string& out, std::string_view json, std::string_view prev, bool include_prev,
                             ChainHash& hash);

struct ChainedLine {
  std::string body;  // the hashed bytes
  std::string h;
  std::optional<std::string> prev;
};

// A line without its line feed; none when it is not a chained record.
std::optional<ChainedLine> parse_chained_line(std::string_view line);

// The `h` of the last chained line in the file's last 256 KiB; none when
// there is none or the file cannot be read.
std::optional<std::string> last_chain_hash(const std::filesystem::path& path);

// True when the last byte is a line feed, the file is empty, or it cannot
// be read.
bool ends_with_newline(const std::filesystem::path& path);

bool is_lower_hex64(std::string_view s) noexcept;

}  // namespace j8::daemon::audit
