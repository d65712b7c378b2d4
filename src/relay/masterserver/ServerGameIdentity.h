#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "relay/masterserver/SupportedGame.h"

namespace relay::masterserver {

// The game this server hosts; one immutable instance per process, made by the game module.
class ServerGameIdentity {
 public:
  explicit ServerGameIdentity(SupportedGame game) : game_(game) {}

  SupportedGame Game() const { return game_; }
  // "ServerGameIdentity { Game = Talvor }".
  std::string ToString() const;

  friend bool operator==(const ServerGameIdentity&, const ServerGameIdentity&) = default;

 private:
  SupportedGame game_;
};

}  // namespace relay::masterserver

template <>
struct std::hash<relay::masterserver::ServerGameIdentity> {
  std::size_t operator()(const relay::masterserver::ServerGameIdentity& id) const noexcept {
    return std::hash<std::int32_t>{}(static_cast<std::int32_t>(id.Game()));
  }
};
