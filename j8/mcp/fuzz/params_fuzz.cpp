/*
 * Fuzz target that parses raw bytes as JSON and reads the value into each listed parameter record
 * in turn.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "j8/mcp/extract.hpp"
#include "j8/mcp/params.hpp"

namespace {
template <class... P>
void read_all(const boost::json::value& v) {
  (
      [&] {
        // An RpcFailure is the expected answer to bad arguments; another exception type leaves the
        // target and stops the fuzzer as a finding.
        try {
          (void)j8::mcp::extract_params<P>(v);
        } catch (const j8::mcp::RpcFailure&) {
        }
      }(),
      ...);
}
}  // namespace

// A tool call's arguments, as an agent may send any JSON, read into every
// parameter record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::value v;
  try {
    v = j8::json::parse_value(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  using namespace j8::mcp;
  // A record is fuzzed only if it is named here, so a new one needs its entry.
  read_all<ScreenshotParams, InputParams, AxParams, AgentStartParams, AgentIdParams, RunParams, AgentMessageParams,
           LatestCaptureParams, RecordParams, DeviceParams, ClipboardSetParams, ApprovalsParams, KillSwitchParams,
           FilesListParams, FilesGetParams, FilesPutParams, FilesCopyParams, TransferParams>(v);
  return 0;
}
