#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ServerEventHeader.h"
#include "platform/io/ByteReader.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// Receives a client's message with code c: the network context, {c, the real sender} and
// the reader positioned after the code byte. Runs on the relay thread.
using ServerEventHandler = std::function<void(IRelayServerNetworkThreadContext& context,
                                              const multiplayer::ServerEventHeader& header,
                                              platform::io::ByteReader& reader)>;

// One slot per event code 0 to 250. Filled by other components before the relay starts and
// read by the relay thread afterwards, so it takes no lock.
class ServerEventHandlerTable {
 public:
  static constexpr std::size_t kSlotCount =
      static_cast<std::size_t>(multiplayer::RelayMessageCode::MaxBuiltInEvent) + 1;
  static_assert(kSlotCount == 251, "one slot per code up to the last replication code");

  // Names one added handler, for Remove; 0 never names one.
  using Token = std::uint64_t;

  // Combines `handler` into the slot of `code`: callbacks of a slot run in the order added.
  // Throws std::out_of_range for a control code (251 to 255).
  Token Add(multiplayer::RelayMessageCode code, ServerEventHandler handler);
  // Takes out the one handler added under `token`; the slot's other handlers stay. An unknown
  // token changes nothing.
  void Remove(multiplayer::RelayMessageCode code, Token token);
  // Empties the slot of `code`.
  void Clear(multiplayer::RelayMessageCode code);
  bool HasHandler(multiplayer::RelayMessageCode code) const;

  // Calls the callbacks of the slot in order, all with the same reader. False, calling
  // nothing, when the slot is empty.
  bool Invoke(IRelayServerNetworkThreadContext& context,
              const multiplayer::ServerEventHeader& header, platform::io::ByteReader& reader) const;

 private:
  static std::size_t SlotOf(multiplayer::RelayMessageCode code);

  struct Entry {
    Token token;
    ServerEventHandler handler;
  };
  std::array<std::vector<Entry>, kSlotCount> slots_;
  Token lastToken_ = 0;
};

}  // namespace relay
