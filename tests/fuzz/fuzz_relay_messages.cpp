// Feeds arbitrary bytes to every reader of relay messages: the connection
// data, the custom event header, the control messages and the type-coded
// serializer. Each must either read the message or refuse it with its
// defined error; anything else (a crash, an undefined read, another
// exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/DefaultRelaySerializerRegistration.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/RelaySerializer.h"
#include "platform/io/ByteReader.h"

namespace {

using multiplayer::RelayMessageCode;
using platform::io::ByteReader;

// Values in one RPC payload; more than a 4 KiB message can hold.
constexpr int kMaxValuesPerPayload = 4096;

const multiplayer::RelaySerializer& Serializer() {
  static multiplayer::DefaultRelaySerializerRegistration defaults;
  static multiplayer::IRelaySerializerRegistration* registrations[] = {&defaults};
  static const multiplayer::RelaySerializer serializer(registrations);
  return serializer;
}

template <class F>
void Refusable(F read) {
  try {
    read();
  } catch (const platform::io::ReadError&) {
  } catch (const std::invalid_argument&) {
    // The serializer's unknown codes, null and duplicate map keys.
  }
}

void ReadMessage(ByteReader& reader) {
  const auto code = static_cast<RelayMessageCode>(reader.ReadU8());
  if (IsClientRpcEvent(code)) {
    const auto header = multiplayer::GetCustomRelayEventHeader(reader, code);
    std::size_t listed = 0;
    for (const auto id : header.targetPlayerIds) listed += id.Value() != 0 ? 1 : 0;
    (void)listed;
    if (header.target == multiplayer::RelayEventTarget::EntityOwner) {
      (void)multiplayer::NetworkId::Read(reader);
    }
    return;
  }
  if (IsServerRpcEvent(code) || IsBuiltInEvent(code)) {
    for (int i = 0; i < kMaxValuesPerPayload && !reader.AtEnd(); ++i) {
      (void)Serializer().DeserializeObject(reader);
    }
    return;
  }
  switch (code) {
    case RelayMessageCode::OtherPlayerAreaEvent:
      (void)multiplayer::OtherPlayerAreaMessage::Read(reader);
      break;
    case RelayMessageCode::OtherPlayerConnectionEvent:
      (void)multiplayer::OtherPlayerConnectionMessage::Read(reader);
      break;
    case RelayMessageCode::AreaEvent:
      (void)multiplayer::AreaMessage::Read(reader);
      break;
    case RelayMessageCode::RequestAreaEvent:
      (void)multiplayer::RequestAreaMessage::Read(reader);
      break;
    case RelayMessageCode::HandshakeConnected:
      (void)multiplayer::HandshakeMessage::Read(reader);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    ByteReader reader(data, size);
    Refusable([&] { (void)multiplayer::RelayConnectionOptions::Read(reader); });
  }
  {
    ByteReader reader(data, size);
    Refusable([&] { ReadMessage(reader); });
  }
  return 0;
}
