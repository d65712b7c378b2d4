/*
 * Turns game messages from clients into changes to area components, entries in a vote table, or
 * replies. Handle checks the code and reports read errors, Dispatch decodes the payload, and the
 * cheat, movie and skip methods act on the decoded values. Cheat and movie changes go through
 * MemberArea first, while skip votes and pings are tied to no area. The vote table and its counter
 * are used without a lock, so calls must not overlap.
 */
#include "talvor/server/TalvorRpcHandler.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/io/ByteWriter.h"
#include "talvor/common/FieldKinds.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/RoomComponent.h"

namespace talvor::server {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using platform::io::ByteReader;
using platform::io::ByteWriter;
using platform::transport::DeliveryMethod;

// The logger is copied into logger_ before it is moved into badInput_. Members initialize in
// declaration order, so logger_ must stay declared ahead of badInput_.
TalvorRpcHandler::TalvorRpcHandler(ITalvorServerPort& port, platform::logging::Logger logger,
                                   const platform::host::IClock& clock)
    : port_(port),
      logger_(logger),
      badInput_(std::move(logger), relay::BadInputLog::kDefaultLinesPerSecond, clock) {}

void TalvorRpcHandler::Handle(std::uint8_t code, PlayerId sender, ByteReader& reader) {
  // The cast in Dispatch relies on this range having no gaps, and its switch has no default. A
  // code added after SkipMovie needs this upper bound moved as well as a new case. The throw sits
  // outside the try, so it reaches the caller.
  if (code < static_cast<std::uint8_t>(TalvorRpcCode::BeguilingChant) ||
      code > static_cast<std::uint8_t>(TalvorRpcCode::SkipMovie)) {
    throw std::logic_error("Unknown event code: " + std::to_string(code));
  }
  try {
    // Every case finishes its reads before it acts, so a ReadError leaves components and votes as
    // they were.
    Dispatch(static_cast<TalvorRpcCode>(code), sender, reader);
  } catch (const platform::io::ReadError& error) {
    badInput_.ReportWith({code, sender, std::nullopt},
                         [&] { return "malformed game RPC: " + std::string(error.what()); });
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
      // Only the byte 1 switches cheats on; 0, 2 or 255 all switch them off.
      const bool value = reader.ReadU8() == 1;
      HandleEnableCheats(sender, area, value);
      return;
    }
    case TalvorRpcCode::MovieFinished: {
      // Read into a local first: C++ does not fix the order in which call arguments are evaluated,
      // so two reads inside one call could swap the id and the area.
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
      // All three integers are read although only Id is used, so a message that ends after the id
      // fails here and casts no vote.
      data.Id = reader.ReadI32();
      data.Unused1 = reader.ReadI32();
      data.Unused2 = reader.ReadI32();
      HandleSkipMovie(sender, data);
      return;
    }
  }
}

// Returns the area's entity only if the sender is a member. An area without an entity is dropped
// silently, while a sender outside an existing area is reported under the given code.
std::optional<platform::ecs::Entity> TalvorRpcHandler::MemberArea(TalvorRpcCode code,
                                                                  PlayerId sender, AreaId area) {
  const auto entity = port_.AreaScopeEntity(area);
  if (!entity) return std::nullopt;
  const auto members = port_.AreaMembers(area);
  if (std::find(members.begin(), members.end(), sender) == members.end()) {
    badInput_.ReportWith({static_cast<std::uint8_t>(code), sender, std::nullopt}, [&] {
      return "a room change for area " + area.ToString() + ", which the sender is not in";
    });
    return std::nullopt;
  }
  return entity;
}

void TalvorRpcHandler::HandleEnableCheats(PlayerId sender, AreaId area, bool value) {
  const auto entity = MemberArea(TalvorRpcCode::EnableCheats, sender, area);
  if (!entity) return;
  logger_.Debug("Received EnableCheats RPC for area {AreaId} with value {Value}", area, value);
  auto* room = port_.World().TryGet<RoomComponent>(*entity);
  // An area entity without a RoomComponent ignores the switch.
  if (room != nullptr) room->CheatsAllowed_SetFromGame(value);
}

void TalvorRpcHandler::MarkMovie(PlayerId sender, std::int32_t id, AreaId area, bool started) {
  // The code follows the direction of the mark, so that a refusal is reported under the RPC the
  // client sent.
  const TalvorRpcCode code = started ? TalvorRpcCode::MovieStarted : TalvorRpcCode::MovieFinished;
  const relay::BadInputSource from{static_cast<std::uint8_t>(code), sender, std::nullopt};
  const auto entity = MemberArea(code, sender, area);
  if (!entity) return;
  auto* movie = port_.World().TryGet<MovieComponent>(*entity);
  if (movie == nullptr) return;
  auto ids = started ? movie->StartedSequences() : movie->FinishedSequences();
  if (!ids) {
    // Text a client put there that is not a list of ids: leave it for the
    // client to replace rather than fail on every later mark.
    badInput_.ReportWith(from, [&] {
      return "the movie list of area " + area.ToString() + " is not a list of ids; movie " +
             std::to_string(id) + " not recorded";
    });
    return;
  }
  const bool added = ids->insert(id).second;
  // The list travels as one string field, so its text, not its id count, is what must fit:
  // a text past the field's limit can no longer be written, and every later delta of the
  // area's movies would fail. An id already there changes nothing and always passes.
  std::string text = EncodeMovieSequences(*ids);
  // The insert comes before the test, so a list of exactly kMaxMovieSequences ids is still
  // accepted and the next new id is refused.
  if (added && (ids->size() > kMaxMovieSequences || text.size() > fields::kMaxStringBytes)) {
    badInput_.ReportWith(from, [&] {
      return "the movie list of area " + area.ToString() + " is full; movie " + std::to_string(id) +
             " not recorded";
    });
    return;
  }
  if (started) {
    movie->StartedSequencesEncoded_SetFromGame(std::move(text));
    logger_.Debug("Marked movie {Id} as started in area {AreaId}", id, area);
  } else {
    movie->FinishedSequencesEncoded_SetFromGame(std::move(text));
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
  // One connected voter is enough to keep a movie's entry; an entry goes once none of its voters
  // is connected.
  std::erase_if(votes_, [&](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(),
                        [&](const auto& voter) { return port_.IsConnected(voter.first); });
  });
}

std::size_t TalvorRpcHandler::OpenSkipVotesOf(PlayerId voter) const {
  return static_cast<std::size_t>(
      std::count_if(votes_.begin(), votes_.end(),
                    [&](const auto& entry) { return entry.second.contains(voter); }));
}

// Finds the voter's lowest vote number by scanning all entries. With votes numbered 4, 9 and 7,
// the one numbered 4 is removed.
void TalvorRpcHandler::DropOldestVoteOf(PlayerId voter) {
  auto oldest = votes_.end();
  for (auto it = votes_.begin(); it != votes_.end(); ++it) {
    const auto vote = it->second.find(voter);
    if (vote == it->second.end()) continue;
    // The at() call cannot miss, because oldest is only ever set to an entry that holds this
    // voter.
    if (oldest == votes_.end() || vote->second < oldest->second.at(voter)) oldest = it;
  }
  if (oldest == votes_.end()) return;
  oldest->second.erase(voter);
  // An empty entry would still count toward kMaxOpenSkipVotes.
  if (oldest->second.empty()) votes_.erase(oldest);
}

void TalvorRpcHandler::HandleSkipMovie(PlayerId sender, const SkipMovieData& data) {
  logger_.Debug("Received skip movie request from player {PlayerId}, movie id {Id}", sender,
                data.Id);
  DropAbandonedVotes();
  auto found = votes_.find(data.Id);
  // A repeated request skips this block: the vote keeps its number and age, and the current tally
  // is sent again.
  if (found == votes_.end() || !found->second.contains(sender)) {
    // Only a movie without an entry is refused when the table is full, since joining an open vote
    // adds no entry. The refused sender gets no reply.
    if (found == votes_.end() && votes_.size() >= kMaxOpenSkipVotes) {
      badInput_.ReportWith(
          {static_cast<std::uint8_t>(TalvorRpcCode::SkipMovie), sender, std::nullopt}, [&] {
            return "too many open skip votes; vote for movie " + std::to_string(data.Id) +
                   " dropped";
          });
      return;
    }
    // A sender with 16 open votes drops to 15 here and is back at 16 after the new vote.
    if (OpenSkipVotesOf(sender) >= kMaxOpenSkipVotesPerVoter) DropOldestVoteOf(sender);
    found = votes_.find(data.Id);
    if (found == votes_.end())
      found = votes_.emplace(data.Id, std::map<PlayerId, std::uint64_t>{}).first;
    // One counter serves all movies, so a player's votes can be compared by age across entries.
    found->second.emplace(sender, ++lastVote_);
  }
  // The voters are copied out because the entry may be erased before the replies are sent.
  std::vector<PlayerId> voters;
  voters.reserve(found->second.size());
  for (const auto& voter : found->second) voters.push_back(voter.first);
  const auto voterCount = static_cast<std::int32_t>(voters.size());
  const auto connected = static_cast<std::int32_t>(port_.ConnectedPlayerCount());

  ByteWriter writer;
  writer.WriteU8(static_cast<std::uint8_t>(TalvorRpcCode::SkipMovie));
  writer.WriteI32(data.Id);
  // The reply carries the tally: with two votes and five connected players, voters receive 2 and 5
  // after the movie id.
  writer.WriteI32(voterCount);
  writer.WriteI32(connected);
  if (voterCount == connected) {
    logger_.Information("Skipping movie {Id} as all players requested it", data.Id);
    // This invalidates found, so nothing below may use it. A later request for the same movie
    // starts a new vote.
    votes_.erase(found);
  }
  for (PlayerId voter : voters) {
    if (!port_.SendTo(voter, writer, DeliveryMethod::ReliableOrdered)) {
      logger_.Warning("Cannot send message to player {PlayerId}, peer ID not found", voter);
    }
  }
}

}  // namespace talvor::server
