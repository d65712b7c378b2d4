/*
 * Keeps the callbacks of each event code in a slot of their own. Add, Remove and Clear find the
 * slot through SlotOf, which throws for a code past the last one, while HasHandler and Invoke
 * check the range themselves and answer false. Remove needs the token that Add returned together
 * with the same code.
 */
#include "relay/server/ServerEventHandlerTable.h"

#include <stdexcept>
#include <string>

namespace relay {

using multiplayer::RelayMessageCode;

std::size_t ServerEventHandlerTable::SlotOf(RelayMessageCode code) {
  const auto slot = static_cast<std::size_t>(code);
  if (slot >= kSlotCount) {
    throw std::out_of_range("No server event handler slot for code " + std::to_string(slot));
  }
  return slot;
}

ServerEventHandlerTable::Token ServerEventHandlerTable::Add(RelayMessageCode code,
                                                            ServerEventHandler handler) {
  // An empty std::function would throw std::bad_function_call in Invoke, so it is turned away
  // here.
  if (!handler) throw std::invalid_argument("Server event handler must not be empty");
  auto& slot = slots_[SlotOf(code)];
  // Counting up before use makes the first token 1, and one counter serves all slots.
  slot.push_back(Entry{++lastToken_, std::move(handler)});
  return lastToken_;
}

void ServerEventHandlerTable::Remove(RelayMessageCode code, Token token) {
  std::erase_if(slots_[SlotOf(code)], [token](const Entry& e) { return e.token == token; });
}

void ServerEventHandlerTable::Clear(RelayMessageCode code) { slots_[SlotOf(code)].clear(); }

bool ServerEventHandlerTable::HasHandler(RelayMessageCode code) const {
  const auto slot = static_cast<std::size_t>(code);
  return slot < kSlotCount && !slots_[slot].empty();
}

bool ServerEventHandlerTable::Invoke(IRelayServerNetworkThreadContext& context,
                                     const multiplayer::ServerEventHeader& header,
                                     platform::io::ByteReader& reader) const {
  const auto slot = static_cast<std::size_t>(header.eventCode);
  if (slot >= kSlotCount || slots_[slot].empty()) return false;
  // A callback starts reading where the one before it stopped.
  for (const Entry& entry : slots_[slot]) entry.handler(context, header, reader);
  return true;
}

}  // namespace relay
