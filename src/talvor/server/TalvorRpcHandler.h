#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/host/Clock.h"
#include "platform/io/ByteReader.h"
#include "platform/logging/Logger.h"
#include "relay/server/BadInputLog.h"
#include "talvor/server/ITalvorServerPort.h"
#include "talvor/server/TalvorRpcCodes.h"

namespace talvor::server {

// The payload of a skip-movie vote; only the movie id is used.
struct SkipMovieData {
  std::int32_t Id = 0;
  std::int32_t Unused1 = 0;
  std::int32_t Unused2 = 0;
};

// Serves the game's RPCs 150 to 155 on the relay thread: the room's cheat
// switch, the started and finished movies of an area, the latency echo and the
// skip-movie votes. Room and movie changes are taken only from members of the
// named area; a short or malformed message is dropped whole.
class TalvorRpcHandler {
 public:
  // Distinct movie ids with open votes; a client could otherwise open one
  // entry per id it can name.
  static constexpr std::size_t kMaxOpenSkipVotes = 1024;
  // Open votes one player may hold. Without it, one client could fill the table above alone
  // and block everyone's votes. An honest player watching movies that others never skip holds
  // one per movie, so the oldest gives way to the newest rather than being refused.
  static constexpr std::size_t kMaxOpenSkipVotesPerVoter = 16;

  TalvorRpcHandler(ITalvorServerPort& port, platform::logging::Logger logger,
                   const platform::host::IClock& clock = platform::host::SystemClock());

  // `reader` is positioned after the code byte. Never throws for outside input.
  void Handle(std::uint8_t code, multiplayer::PlayerId sender, platform::io::ByteReader& reader);

  void HandleEnableCheats(multiplayer::PlayerId sender, multiplayer::AreaId area, bool value);
  void HandleMovieStarted(multiplayer::PlayerId sender, std::int32_t id, multiplayer::AreaId area);
  void HandleMovieFinished(multiplayer::PlayerId sender, std::int32_t id, multiplayer::AreaId area);
  void HandleSkipMovie(multiplayer::PlayerId sender, const SkipMovieData& data);

  std::size_t OpenSkipVotes() const { return votes_.size(); }
  std::size_t OpenSkipVotesOf(multiplayer::PlayerId voter) const;

 private:
  void Dispatch(TalvorRpcCode code, multiplayer::PlayerId sender, platform::io::ByteReader& reader);
  std::optional<platform::ecs::Entity> MemberArea(TalvorRpcCode code, multiplayer::PlayerId sender,
                                                  multiplayer::AreaId area);
  void MarkMovie(multiplayer::PlayerId sender, std::int32_t id, multiplayer::AreaId area,
                 bool started);
  void DropAbandonedVotes();
  void DropOldestVoteOf(multiplayer::PlayerId voter);

  ITalvorServerPort& port_;
  platform::logging::Logger logger_;
  // Refusals of what clients sent, capped like the relay's own.
  relay::BadInputLog badInput_;
  // Per movie id, its voters with the number of their vote (higher is newer).
  std::unordered_map<std::int32_t, std::map<multiplayer::PlayerId, std::uint64_t>> votes_;
  std::uint64_t lastVote_ = 0;
};

}  // namespace talvor::server
