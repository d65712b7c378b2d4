#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "multiplayer/Ids.h"
#include "platform/host/Clock.h"
#include "platform/logging/Logger.h"
#include "relay/logging/CappedLog.h"

namespace relay {

// Who sent a refused message: its code, the sending player and, where the relay knows it, the
// transport peer.
struct BadInputSource {
  std::uint8_t code = 0;
  multiplayer::PlayerId player;
  std::optional<std::int32_t> peer;
};

// The relay's one path for client input it refuses above the transport, like the transport's
// own for datagrams: at most linesPerSecond lines are written per second, the rest are counted
// and the count is reported before the next line written. Report writes a line naming the
// reason, the message code and the sender; a refusal is a Warning: the server is fine, the
// client is not. Log keeps a line the system has always written for that refusal. Relay
// thread only.
class BadInputLog : public CappedLog {
 public:
  static constexpr int kDefaultLinesPerSecond = 10;
  static constexpr std::string_view kTemplate =
      "Dropped client message {EventCode} from player {PlayerId} (peer {PeerId}): {Reason}";
  static constexpr std::string_view kTemplateWithoutPeer =
      "Dropped client message {EventCode} from player {PlayerId}: {Reason}";
  static constexpr std::string_view kSuppressedTemplate =
      "{Suppressed} more refused client messages were not logged";

  explicit BadInputLog(platform::logging::Logger logger,
                       int linesPerSecond = kDefaultLinesPerSecond,
                       const platform::host::IClock& clock = platform::host::SystemClock());

  void Report(const BadInputSource& from, std::string_view reason);
  // As Report, but builds the reason only when the line is written.
  template <class MakeReason>
  void ReportWith(const BadInputSource& from, MakeReason makeReason) {
    if (!AdmitCounted()) return;
    Write(from, makeReason());
  }

  // Refusals reported, logged or not, and the lines of their own asked for through Log,
  // Warning or Error (each one the system has always written for its refusal), which share
  // the cap.
  std::uint64_t Reports() const { return Asked(); }

 private:
  void Write(const BadInputSource& from, std::string_view reason) const;
};

}  // namespace relay
