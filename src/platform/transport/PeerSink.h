/*
 * Forwards a channel's requests to the host, adding the peer they concern. Packets go through host
 * methods, while queued bytes and resends go straight to the host's accounts. It keeps only
 * references, so host and peer must outlive it.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/transport/NetHost.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/channel/ChannelIo.h"

namespace platform::transport {

// Adapts one peer to its channels for the duration of a call.
class PeerSink final : public ChannelSink {
 public:
  PeerSink(NetHost& host, NetPeer& peer) : host_(host), peer_(peer) {}
  void SendPacket(std::span<const std::uint8_t> packet) override {
    host_.SendThroughMerge(peer_, packet);
  }
  void DeliverPacket(std::span<const std::uint8_t> packet) override {
    host_.DeliverReliable(peer_, packet);
  }
  bool AdmitPacket(std::span<const std::uint8_t> packet) override {
    return host_.AdmitReliable(peer_, packet);
  }
  void ReleaseQueued(std::size_t bytes) override {
    host_.queued_.Give(peer_.conn_->queuedBytes, bytes);
  }
  void HoldQueued(std::size_t bytes) override {
    // The peer's own counter goes along, so the bytes are charged to the right peer.
    host_.queued_.Take(peer_.conn_->queuedBytes, bytes);
  }
  void CountResend() override { host_.stats_.packetsResent++; }

 private:
  NetHost& host_;
  NetPeer& peer_;
};

}  // namespace platform::transport
