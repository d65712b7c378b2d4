#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::transport {

// Protocol id of every client build that speaks either numbering.
inline constexpr std::int32_t kProtocolId = 13;
// MTU of every peer: discovery is off, so the library's first MTU stays for the connection.
inline constexpr std::size_t kMtu = 1024;
// The clients' receive buffer; nothing larger ever comes from them (MTU checks reach it).
inline constexpr std::size_t kMaxDatagramSize = 1432;
// MtuCheck sizes a peer may probe; our MTU stays kMtu whatever they report.
inline constexpr std::size_t kMinMtuCheckSize = 1024;

inline constexpr std::size_t kUnreliableHeaderSize = 1;
inline constexpr std::size_t kChanneledHeaderSize = 4;
inline constexpr std::size_t kFragmentHeaderSize = 6;
inline constexpr std::size_t kMaxUnreliablePayload = kMtu - kUnreliableHeaderSize;
inline constexpr std::size_t kMaxChanneledPayload = kMtu - kChanneledHeaderSize;
inline constexpr std::size_t kMaxFragmentPayload =
    kMtu - kChanneledHeaderSize - kFragmentHeaderSize;
static_assert(kMaxUnreliablePayload == 1023 && kMaxChanneledPayload == 1020);
static_assert(kMaxFragmentPayload == 1014);

// ConnectRequest: header, protocol id, connection time, local peer id, address size.
inline constexpr std::size_t kConnectRequestHeaderSize = 18;
inline constexpr std::size_t kConnectAcceptSize = 15;
inline constexpr std::size_t kDisconnectHeaderSize = 9;
// The library drops disconnect data once the whole packet would reach the MTU.
inline constexpr std::size_t kMaxDisconnectDataSize = kMtu - kDisconnectHeaderSize - 1;
static_assert(kMaxDisconnectDataSize == 1014);
inline constexpr std::size_t kPingSize = 3;
inline constexpr std::size_t kPongSize = 11;
inline constexpr std::size_t kReliableAckSize = 13;
inline constexpr std::size_t kSequencedAckSize = 4;
inline constexpr std::size_t kPeerNotFoundProbeSize = 15;
// Connect data must leave room for the header and the largest address in one MTU.
inline constexpr std::size_t kMaxConnectDataSize = kMtu - kConnectRequestHeaderSize - 28;

// Sequences are 15-bit and reliable channels keep 64 packets in flight.
inline constexpr std::uint16_t kMaxSequence = 32768;
inline constexpr std::uint16_t kHalfMaxSequence = kMaxSequence / 2;
inline constexpr int kWindowSize = 64;
static_assert(kWindowSize * 2 < kHalfMaxSequence, "window comparisons need a half-space margin");

// One channel (number 0) of each of the four channeled methods.
inline constexpr std::uint8_t kChannelIdCount = 4;
inline constexpr std::uint8_t kConnectionNumberCount = 4;

// Merge buffer: a packet this close to the MTU goes out on its own.
inline constexpr std::size_t kMergeHeaderSize = 1;
inline constexpr std::size_t kMergeEntryOverhead = 2;
inline constexpr std::size_t kMergeBareThreshold = kMtu - 3 - 20;
// 2.x ReliableMerged keeps this margin after the first item.
inline constexpr std::size_t kReliableMergedMargin = 20;

// Reassembly: incomplete messages per peer (the 1.3.5 and 2.x limit) and parts per message.
inline constexpr std::size_t kMaxIncompleteMessagesPerPeer = 64;
inline constexpr std::size_t kMaxFragmentsPerMessage = 65535;

// Timing constants of the reliable channels.
inline constexpr double kResendBaseMs = 25.0;
inline constexpr double kResendRttFactor = 2.1;
inline constexpr int kInitialResendDelayMs = 27;
inline constexpr int kRttResetIntervals = 3;

// The endpoint's inbound share is counted in slices this long: short enough that what the
// heavy peers take at a slice's start delays the others' messages by little, long enough that
// a slice admits many packets.
inline constexpr int kInboundSliceMs = 20;
// Totals of inbound refusals are logged at most this often.
inline constexpr std::int64_t kInboundReportIntervalMs = 10'000;
// Bytes of an unproven peer's allowance that its data may not use: they are kept for the pings
// that ask for the proof (an endpoint that sends nothing after its request is sent at most
// kProofPingWindow of them, NetHost::SendPing), so that a budget spent on data cannot keep the
// proof from ever being asked for.
inline constexpr std::size_t kProofPingReserve = 8 * kPingSize;
// The latest pings sent to an unproven peer whose pong still proves its address. A client
// whose round trip exceeds the ping interval answers each ping after the next has gone out;
// the early pings leave within about four seconds and the periodic ones a second apart after
// them, so a client with a round trip of up to about 5 s answers one of them while fewer than
// this many have gone out since (a client gives up connecting after 10 requests 500 ms apart,
// so none with a longer one gets this far). A forger that cannot see the pings hits one of them
// with odds of this many in 16,383 per guess, and each wrong guess spends as many of them
// (NetHostProof.cpp): this many in 16,383 over all its guesses.
inline constexpr std::uint8_t kProofPingWindow = 8;
static_assert(kProofPingReserve >= kProofPingWindow * kPingSize,
              "the allowance keeps room for every ping whose pong still proves");
// The last bytes of an unproven peer's allowance, which only its Disconnect may use (the pings'
// reserve comes before them): whatever spent the rest (messages, accept copies, the pings of a
// client heard from that never proves), a connection ended before the proof still tells its
// client, with a reason of up to kReservedDisconnectData bytes (the relay's reasons take one).
// The Disconnect and its repeats draw on the allowance like everything else, so an address is
// never sent more than it.
inline constexpr std::size_t kReservedDisconnectData = 7;
inline constexpr std::size_t kShutdownReserve = kDisconnectHeaderSize + kReservedDisconnectData;
// The smallest request's allowance (an IPv4 address of 16 bytes, no data, unprovenSendFactor 1)
// holds the accept, a ping that asks for the proof and still the Disconnect.
static_assert(kConnectRequestHeaderSize + 16 >= kConnectAcceptSize + kPingSize + kShutdownReserve,
              "the accept and a ping leave room for the Disconnect");

// Unanswered connect requests are forgotten after this many disconnect timeouts.
inline constexpr int kPendingLifetimeTimeouts = 2;

// .NET ticks are 100 ns.
inline constexpr std::int64_t kTicksPerMs = 10'000;

}  // namespace platform::transport
