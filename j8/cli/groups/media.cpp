// Argument groups of `j8 clip-sync`, `j8 voice`, `j8 captures` and `j8 cp`.
#include "j8/cli/groups/rows.hpp"

namespace j8::cli::groups {

namespace {
constexpr const char* kSecondsHelp = "Stop after this many seconds (default: until Ctrl-C)";
}  // namespace

template <>
const Table<ClipSyncArgs>& table<ClipSyncArgs>() {
  using R = ClipSyncArgs;
  static const Table<R> t{"ClipSyncArgs", {
      arg(&R::device, "device").positional()
          .help("The device whose clipboard to share with this machine"),
      arg(&R::no_images, "no_images").help("Sync text only"),
      arg(&R::push, "push").help("Send this machine's current clipboard to the device right away"),
      arg(&R::pull, "pull").help("Fetch the device's current clipboard right away"),
      arg(&R::seconds, "seconds").help(kSecondsHelp),
      arg(&R::reconnect_timeout, "reconnect_timeout").value_name("SECONDS").default_value("900")
          .help("After a dropped connection (network change, the other daemon restarting) keep trying "
                "to reconnect for this many seconds, with growing pauses; 0 = end at once"),
  }};
  return t;
}

template <>
const Table<VoiceArgs>& table<VoiceArgs>() {
  using R = VoiceArgs;
  static const Table<R> t{"VoiceArgs", {
      arg(&R::device, "device").positional()
          .help("The device to talk to (the machine that should hear you / that you want to hear)"),
      arg(&R::mode, "mode").default_value("mic").possible_values({"mic", "speaker", "duplex"})
          .help("mic: your microphone to the device's virtual microphone. speaker: the device's audio "
                "to you. duplex: both"),
      arg(&R::source, "source").default_value("default")
          .help("What to send in mic/duplex mode: default (your microphone), mic:<name>, tone:<hz>, "
                "click:<ms>, file:<wav>, silence"),
      arg(&R::sink, "sink").default_value("default")
          .help("Where received audio goes in speaker/duplex mode: default (your speakers), null, "
                "file:<wav>"),
      arg(&R::seconds, "seconds").help(kSecondsHelp),
      arg(&R::frame_ms, "frame_ms").range(10, 20).default_value("20")
          .help("Opus frame length in ms (10 or 20)"),
      arg(&R::bitrate, "bitrate").help("Opus bitrate in bit/s (default 32000 for the microphone)"),
      arg(&R::no_fec, "no_fec").help("Turn the redundancy that repairs lost packets off"),
      arg(&R::stats_json, "stats_json").help("Print the final statistics as one JSON line on stdout"),
      arg(&R::reconnect_timeout, "reconnect_timeout").value_name("SECONDS").default_value("900")
          .help("After a dropped connection (network change, the host restarting) keep trying to "
                "reopen the session for this many seconds, with growing pauses; 0 = end at once"),
  }};
  return t;
}

template <>
const Table<CapturesArgs>& table<CapturesArgs>() {
  using R = CapturesArgs;
  static const Table<R> t{"CapturesArgs", {
      arg(&R::take, "take")
          .help("Take and store a screenshot now (on --device, default this machine) instead of listing"),
      arg(&R::device, "device").value_name("NAME"),
      arg(&R::limit, "limit").default_value("20"),
  }};
  return t;
}

template <>
const Table<CpArgs>& table<CpArgs>() {
  using R = CpArgs;
  static const Table<R> t{"CpArgs", {
      arg(&R::src, "src").positional()
          .help("Source: a local path or `device:/path` (a folder works too; `dir/` copies its contents)"),
      arg(&R::dst, "dst").positional()
          .help("Destination: a local path or `device:/path`. Either side may be a device, or both "
                "(device to device runs through this machine)"),
      arg(&R::streams, "streams").value_name("N").help("Parallel streams (default 6; env J8_STREAMS)"),
      arg(&R::chunk_mb, "chunk_mb").value_name("MB").help("Chunk size in MiB (default 4; env J8_CHUNK_MB)"),
      arg(&R::no_progress, "no_progress").help("No progress bar"),
      arg(&R::json, "json").help("Print the result as JSON"),
  }};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

J8_CLI_FROM_TABLE(ClipSyncArgs)
J8_CLI_FROM_TABLE(VoiceArgs)
J8_CLI_FROM_TABLE(CapturesArgs)
J8_CLI_FROM_TABLE(CpArgs)

}  // namespace j8::cli
