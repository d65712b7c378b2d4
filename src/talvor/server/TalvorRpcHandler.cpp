#include "talvor/server/TalvorRpcHandler.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/io/ByteWriter.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/RoomComponent.h"

namespace talvor::server {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using platform::io::ByteReader;
using platform::io::ByteWriter;
using platform::transport::DeliveryMethod;

TalvorRpcHandler::TalvorRpcHandler(ITalvorServerPort& port, platform::logging::Logger logger)
    : port_(port), logger_(std::move(logger)) {}

void TalvorRpcHandler::Handle(std::uint8_t code, PlayerId sender, ByteReader& reader) {
  if (code < static_cast<std::uint8_t>(TalvorRpcCode::BeguilingChant) ||
      code > static_cast<std::uint8_t>(TalvorRpcCode::SkipMovie)) {
    throw std::logic_error("Unknown event code: " + std::to_string(code));
  }
  try {
    Dispatch(static_cast<TalvorRpcCode>(code), sender, reader);
  } catch (const platform::io::ReadError& error) {
    logger_.Warning("Dropped malformed game RPC {EventCode} from player {PlayerId}: {Reason}", code,
                    sender, std::string(error.what()));
  }
}

void TalvorRpcHandler::Dispatch(TalvorRpcCode code, PlayerId sender, ByteReader& reader) {
  switch (code) {
    case TalvorRpcCode::BeguilingChant:
      (void)reader.ReadU8();
      logger_.Warning("Received BeguilingChant RPC from client, which is unexpected");
      return;
    case TalvorRpcCode::EnableCheats: {
      const AreaId area = AreaId::Read(reader);
      const bool value = reader.ReadU8() == 1;
      HandleEnableCheats(sender, area, value);
      return;
    }
    case TalvorRpcCode::MovieFinished: {
      const std::int32_t id = reader.ReadI32();
      HandleMovieFinished(sender, id, AreaId::Read(reader));
      return;
    }
    case TalvorRpcCode::MovieStarted: {
      const std::int32_t id = reader.ReadI32();
      HandleMovieStarted(sender, id, AreaId::Read(reader));
      return;
    }
    case TalvorRpcCode::PingEcho: {
      const std::int64_t value = reader.ReadI64();
      ByteWriter writer;
      writer.WriteU8(static_cast<std::uint8_t>(TalvorRpcCode::PingEcho));
      writer.WriteI64(value);
      if (!port_.SendTo(sender, writer, DeliveryMethod::Unreliable)) {
        logger_.Warning("Cannot send message to player {PlayerId}, peer ID not found", sender);
      }
      return;
    }
    case TalvorRpcCode::SkipMovie: {
      SkipMovieData data;
      data.Id = reader.ReadI32();
      data.Unused1 = reader.ReadI32();
      data.Unused2 = reader.ReadI32();
      HandleSkipMovie(sender, data);
      return;
    }
  }
}

std::optional<platform::ecs::Entity> TalvorRpcHandler::MemberArea(PlayerId sender,
                                                                  AreaId area) const {
  const auto entity = port_.AreaScopeEntity(area);
  if (!entity) return std::nullopt;
  const auto members = port_.AreaMembers(area);
  if (std::find(members.begin(), members.end(), sender) == members.end()) {
    logger_.Warning("Player {PlayerId} sent a room change for area {AreaId} it is not in", sender,
                    area);
    return std::nullopt;
  }
  return entity;
}

void TalvorRpcHandler::HandleEnableCheats(PlayerId sender, AreaId area, bool value) {
  const auto entity = MemberArea(sender, area);
  if (!entity) return;
  logger_.Debug("Received EnableCheats RPC for area {AreaId} with value {Value}", area, value);
  auto* room = port_.World().TryGet<RoomComponent>(*entity);
  if (room != nullptr) room->CheatsAllowed_SetFromGame(value);
}

void TalvorRpcHandler::MarkMovie(PlayerId sender, std::int32_t id, AreaId area, bool started) {
  const auto entity = MemberArea(sender, area);
  if (!entity) return;
  auto* movie = port_.World().TryGet<MovieComponent>(*entity);
  if (movie == nullptr) return;
  auto ids = started ? movie->StartedSequences() : movie->FinishedSequences();
  if (!ids) {
    // Text a client put there that is not a list of ids: leave it for the
    // client to replace rather than fail on every later mark.
    logger_.Warning("Movie list of area {AreaId} is not a list of ids; movie {Id} not recorded",
                    area, id);
    return;
  }
  if (ids->size() >= kMaxMovieSequences && !ids->contains(id)) {
    logger_.Warning("Movie list of area {AreaId} is full; movie {Id} not recorded", area, id);
    return;
  }
  ids->insert(id);
  if (started) {
    movie->SetStartedSequences(*ids);
    logger_.Debug("Marked movie {Id} as started in area {AreaId}", id, area);
  } else {
    movie->SetFinishedSequences(*ids);
    logger_.Debug("Marked movie {Id} as finished in area {AreaId}", id, area);
  }
}

void TalvorRpcHandler::HandleMovieStarted(PlayerId sender, std::int32_t id, AreaId area) {
  MarkMovie(sender, id, area, true);
}

void TalvorRpcHandler::HandleMovieFinished(PlayerId sender, std::int32_t id, AreaId area) {
  MarkMovie(sender, id, area, false);
}

void TalvorRpcHandler::DropAbandonedVotes() {
  std::erase_if(votes_, [&](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(),
                        [&](PlayerId voter) { return port_.IsConnected(voter); });
  });
}

void TalvorRpcHandler::HandleSkipMovie(PlayerId sender, const SkipMovieData& data) {
  logger_.Debug("Received skip movie request from player {PlayerId}, movie id {Id}", sender,
                data.Id);
  DropAbandonedVotes();
  auto found = votes_.find(data.Id);
  if (found == votes_.end()) {
    if (votes_.size() >= kMaxOpenSkipVotes) {
      logger_.Warning("Too many open skip votes; vote of player {PlayerId} for movie {Id} dropped",
                      sender, data.Id);
      return;
    }
    found = votes_.emplace(data.Id, std::set<PlayerId>{}).first;
  }
  found->second.insert(sender);
  const std::set<PlayerId> voters = found->second;
  const auto voterCount = static_cast<std::int32_t>(voters.size());
  const auto connected = static_cast<std::int32_t>(port_.ConnectedPlayerCount());

  ByteWriter writer;
  writer.WriteU8(static_cast<std::uint8_t>(TalvorRpcCode::SkipMovie));
  writer.WriteI32(data.Id);
  writer.WriteI32(voterCount);
  writer.WriteI32(connected);
  if (voterCount == connected) {
    logger_.Information("Skipping movie {Id} as all players requested it", data.Id);
    votes_.erase(found);
  }
  for (PlayerId voter : voters) {
    if (!port_.SendTo(voter, writer, DeliveryMethod::ReliableOrdered)) {
      logger_.Warning("Cannot send message to player {PlayerId}, peer ID not found", voter);
    }
  }
}

}  // namespace talvor::server
