// What the import reads from outside: transcript lines folded into a
// summary, stored thread records and read positions read back, and the
// rescan request's body; any bytes, no crash, and a record that reads
// writes out to itself. The read positions, kept packed, read and write as
// the plain records do; a string reads the same (or fails at the same
// place) wherever it starts against the reader's blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"

#include "j8/daemon/import/routes.hpp"
#include "j8/daemon/import/scan.hpp"
#include "j8/daemon/import/thread.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  j8::daemon::imports::ClaudeAccum claude;
  j8::daemon::imports::CodexAccum codex;
  std::string_view rest = in;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    j8::daemon::imports::fold_claude_record(claude, line, false, true);
    codex.add_line(line, false);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  try {
    auto t = j8::daemon::imports::thread_from_json(in);
    if (j8::daemon::imports::thread_from_json(j8::daemon::imports::thread_json(t)) != t) __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    (void)j8::json::from_json<j8::daemon::imports::RescanBody>(in);
  } catch (const std::exception&) {
  }
  {
    using Plain = j8::device_records::ScanState<j8::daemon::imports::ClaudeAccum, j8::daemon::imports::CodexAccum>;
    std::string plain, packed;
    try {
      plain = j8::json::to_json(j8::json::from_json<Plain>(in));
    } catch (const std::exception& e) {
      plain = std::string("failed: ") + e.what();
    }
    try {
      packed = j8::json::to_json(j8::json::from_json<j8::daemon::imports::ImportScanState>(in));
    } catch (const std::exception& e) {
      packed = std::string("failed: ") + e.what();
    }
    // Both read a map of unordered stores: only the outcome is compared
    // when the order of the files may differ.
    if ((plain.starts_with("failed: ") || packed.starts_with("failed: ")) && plain != packed) __builtin_trap();
    if (plain.size() != packed.size()) __builtin_trap();
  }
  if (!in.empty() && in.front() == '"') {
    // The same string after `pad` plain bytes: the text read gains them,
    // a failure moves by as many columns.
    auto read = [](const std::string& text, std::size_t pad) -> std::string {
      try {
        j8::json::Reader r(text);
        std::string scratch;
        std::string_view got = r.read_string(scratch);
        return "ok " + std::to_string(r.offset()) + " " + std::string(got.substr(std::min(pad, got.size())));
      } catch (const j8::json::ReadError& e) {
        std::size_t column = e.line() == 1 ? e.column() - std::min(pad, e.column()) : e.column();
        return "failed " + e.message() + " " + std::to_string(e.line()) + ":" + std::to_string(column);
      }
    };
    const std::string base = read(std::string(in), 0);
    for (std::size_t pad : {1, 31, 63}) {
      std::string shifted = "\"" + std::string(pad, 'p') + std::string(in.substr(1));
      std::string got = read(shifted, pad);
      if (base.starts_with("ok ")) {
        std::size_t at = std::stoul(base.substr(3));
        std::string expected = "ok " + std::to_string(at + pad) + base.substr(base.find(' ', 3));
        if (got != expected) __builtin_trap();
      } else if (got != base) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
