// The wire constants and limits of the connect protocol, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace j8::connect {

using namespace std::chrono_literals;

// Relay frames.
inline constexpr std::size_t kFrameHeaderLen = 5;
inline constexpr std::size_t kMaxFramePayload = 65'536;
inline constexpr std::size_t kMaxFrameLen = kFrameHeaderLen + kMaxFramePayload;  // 65,541
inline constexpr std::size_t kRelayErrorMaxChars = 64;

// Channel messages.
inline constexpr std::size_t kMaxHandshakeMessage = 1'024;
inline constexpr std::size_t kResumeMessageLen = 65;
inline constexpr std::size_t kRecordHeaderLen = 14;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kMinRecordMessageLen = kRecordHeaderLen + kAeadTagLen;  // 30
inline constexpr std::size_t kSessionIdLen = 16;

// Handshake.
inline constexpr std::uint16_t kProtocolVersion = 2;
inline constexpr std::string_view kPayloadMagic = "j8c1";
inline constexpr std::string_view kPrologueTag = "j8-connect-v1";
inline constexpr std::string_view kNoiseIkName = "Noise_IK_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kNoiseNkPsk0Name = "Noise_NKpsk0_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kInitPayloadLen = 66;
inline constexpr std::size_t kResponsePayloadLen = 54;
inline constexpr std::size_t kInitNoiseLen = 162;
inline constexpr std::size_t kResponseNoiseLen = 102;
inline constexpr std::uint64_t kTai64Base = (std::uint64_t{1} << 62) + 10;
inline constexpr std::uint64_t kReplayWindowSecs = 300;
inline constexpr std::size_t kReplayGuardMaxDevices = 4'096;
inline constexpr std::string_view kResumeKeyInfo = "j8c1 resume";

// Record layer.
inline constexpr std::string_view kEpochZeroInfo = "j8c1 epoch 0";
inline constexpr std::string_view kRatchetInfo = "j8c1 ratchet";
inline constexpr std::uint64_t kEpochMaxRecords = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kEpochMaxBytes = std::uint64_t{1} << 30;
inline constexpr auto kEpochMaxAge = 3600s;
inline constexpr std::size_t kControlPlaintextLen = 17;
inline constexpr std::uint64_t kSilenceSecs = 75;
inline constexpr std::uint64_t kPingAfterSecs = 25;
// Pings waiting for their pong; the oldest goes first beyond this.
inline constexpr std::size_t kMaxPendingPings = 64;

// Resumption.
inline constexpr std::string_view kResumeTagLabel = "j8c1-resume";

// Session driver.
inline constexpr std::size_t kMaxChunk = 16'384;
inline constexpr std::size_t kChunkQueue = 4;
inline constexpr std::uint64_t kMaxQueuedBytes = 4'194'304;
inline constexpr auto kAckDelay = 40ms;
inline constexpr std::uint64_t kAckEvery = 16;
inline constexpr auto kRtoInitial = 1s;
inline constexpr auto kRtoMax = 8s;
inline constexpr auto kDriverTick = 5s;
inline constexpr auto kResumePromptGap = 500ms;
inline constexpr auto kPipeWriterGrace = 200ms;
// Commands waiting for one session driver; beyond this a command is refused.
// The messages of a transport whose frames are read only as fast as they
// are handled (a hand-over ticket) stay far below it.
inline constexpr std::size_t kDriverCommandQueue = 1024;

// Pipes and the multiplexer. A pipe's buffer starts at 64 KiB and grows up
// to its limit under a bulk transfer.
inline constexpr std::size_t kSessionPipeBuffer = 1'048'576;
inline constexpr std::size_t kStreamPipeBuffer = 1'048'576;
inline constexpr std::size_t kBridgeBuffer = 65'536;
inline constexpr std::size_t kOpenRequestQueue = 64;
inline constexpr std::size_t kMaxStreams = 256;
inline constexpr std::uint64_t kMaxConnectionReceiveWindow = 1'073'741'824;
inline constexpr std::uint32_t kDefaultStreamWindow = 262'144;
inline constexpr std::uint32_t kMaxStreamWindow = 8 * 1'048'576;
// The receive window a stream is given as soon as it is open.
inline constexpr std::uint32_t kStreamOpenWindow = 4 * kDefaultStreamWindow;
// Growth beyond the standard windows, so that all streams' windows together
// stay within the session-wide maximum.
inline constexpr std::uint64_t kMaxWindowGrowth = kMaxConnectionReceiveWindow - kMaxStreams * kDefaultStreamWindow;
inline constexpr std::size_t kMuxSplitSize = 16'384;
inline constexpr std::size_t kMuxHeaderLen = 12;
// Outbound opens that may wait for the peer's acknowledgement at once.
inline constexpr std::size_t kMaxUnackedOpens = 256;

// Transports.
inline constexpr std::size_t kLinkQueue = 512;
inline constexpr std::size_t kWsMaxMessage = 65'605;
inline constexpr auto kTcpAttemptTimeout = 5s;
inline constexpr auto kCloseGrace = 500ms;
inline constexpr std::size_t kStreamFrameMax = kMaxFrameLen;  // LAN length prefix limit
inline constexpr std::size_t kStreamReadStep = 512;
inline constexpr std::size_t kMac1Len = 16;
inline constexpr std::string_view kMac1Label = "j8-mac1";
// A tagged HandshakeInit and a tagged Resume, whole frames.
inline constexpr std::uint32_t kTaggedInitLen = 184;
inline constexpr std::uint32_t kTaggedResumeLen = 86;

// LAN admission, beyond the direct server's settings. One address may take
// this fraction of the handshake bucket's rate and burst, so that it cannot
// starve the others.
inline constexpr unsigned kLanAddressShare = 4;
// This fraction of the bucket's burst is kept for addresses that sent no
// handshake message within the replay window and for known ones: however
// many addresses drain the rest, a newcomer's first message finds a token.
inline constexpr unsigned kLanReserveShare = 4;
// The first-frame wait of a connection admitted while its pool is at least
// half full.
inline constexpr auto kLanCrowdedFirstFrame = 1s;
// Waiting places beyond a full unknown pool, for addresses never seen: no
// entry in the address table (no connection, failure or block) and no
// handshake message within the replay window.
inline constexpr std::uint32_t kLanNewcomerPlaces = 4;
// A connection closed within the quick-close time counts this fraction of a
// failure: a dialer's lost race costs little, a stream of them blocks.
inline constexpr std::uint32_t kLanQuickClosesPerFailure = 4;
// Refusals on the LAN direct port are logged at most this often, as counts.
inline constexpr auto kLanRefusalLogInterval = 60s;

// The connect client: its loop's tick, the waits of its dials, and its stop.
inline constexpr auto kTick = 500ms;
inline constexpr auto kResendAfter = 2s;
inline constexpr auto kVersionPause = 30s;
// How long a stopping client waits for its SessionClose to leave (within
// shutdown's own 2 s).
inline constexpr auto kCloseFlush = 1500ms;
inline constexpr std::uint32_t kNudgeExtraDials = 4;

// The client and the home socket alike: the pause after the relay says
// throttled, the wait for a stopping loop, and the frames of one socket that
// may wait for the loop and the session's driver; beyond them the socket's
// reader waits, and the relay socket with it.
inline constexpr auto kThrottled = 15s;
inline constexpr auto kStopWait = 2s;
inline constexpr std::size_t kFramesAhead = 64;

// The home socket.
inline constexpr std::string_view kHomePath = "/v1/connect/home";
inline constexpr std::size_t kMaxChannels = 1'024;
// Answers kept for repeated first messages; the oldest go first beyond this.
inline constexpr std::size_t kMaxCachedAnswers = 1'024;
inline constexpr auto kAnswerLife = 90s;
inline constexpr auto kRetireAfter = 3s;
inline constexpr auto kSweepAfter = 2s;
inline constexpr auto kHelloWithin = 10s;
inline constexpr auto kResumeRequestGap = 2s;
// First messages that reach the Noise responder per channel: a burst of
// four, then one every two seconds. A device sends one per dial and repeats
// it unchanged (answered from the cache, at no cost to the budget).
inline constexpr double kHandshakeBurst = 4;
inline constexpr auto kHandshakeRefill = 2s;

// Direct join.
inline constexpr std::string_view kJoinMagic = "j8jn";
inline constexpr std::string_view kJoinPrologueTag = "j8-direct-join-v1\n";
inline constexpr std::string_view kJoinPskInfo = "j8-direct-join";
inline constexpr auto kJoinConnectTimeout = 3s;
inline constexpr auto kJoinAcceptSlice = 250ms;
inline constexpr auto kJoinAcceptPause = 50ms;

// Close codes.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseAbnormal = 1006;
inline constexpr std::uint16_t kCloseSilent = 4998;
inline constexpr std::uint16_t kRelayUnauthorized = 4401;
inline constexpr std::uint16_t kRelayForbidden = 4403;
inline constexpr std::uint64_t kSessionCloseRevoked = 4403;
inline constexpr std::uint64_t kSessionCloseEvicted = 4429;

}  // namespace j8::connect
