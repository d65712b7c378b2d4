#pragma once

#include <array>
#include <cstdint>

namespace talvor::server {

// The game's server RPC codes, in the relay's server-RPC range (150 to 245).
enum class TalvorRpcCode : std::uint8_t {
  BeguilingChant = 150,  // server to client
  EnableCheats = 151,
  MovieFinished = 152,
  MovieStarted = 153,
  PingEcho = 154,
  SkipMovie = 155,
};

inline constexpr std::array<TalvorRpcCode, 6> kTalvorRpcCodes = {
    TalvorRpcCode::BeguilingChant, TalvorRpcCode::EnableCheats, TalvorRpcCode::MovieFinished,
    TalvorRpcCode::MovieStarted,   TalvorRpcCode::PingEcho,     TalvorRpcCode::SkipMovie,
};

}  // namespace talvor::server
