/*
 * Checks the wire walk against messages written out by hand as hex text. Hex turns the text into
 * bytes, the walk feeds them to a Recorder, and the Recorder writes one line of text per callback.
 * A case then compares the result and the full list of lines, so a missing, extra or misplaced
 * call fails it. Two further tests cover reading a head on its own and naming codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wire/ReplicationWire.h"

namespace relay_test {
namespace {

using multiplayer::RelayMessageCode;

// Collects digits in pairs and skips spaces wherever they fall, so the cases can group bytes by
// field: "0300 0A" gives 03, 00, 0A.
std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  // An odd digit left over is a typing error in a case; it fails the test, while the bytes before
  // it are still returned.
  EXPECT_TRUE(digits.empty()) << text;
  return bytes;
}

// Gives creator and sequence as the expected events spell them, so 0100 05000000 appears as 1:5.
std::string Id(multiplayer::NetworkId id) {
  return std::to_string(id.Creator().Value()) + ":" + std::to_string(id.Sequence());
}

// Knows three components, each with a one-byte mask: 0, the player scope (PlayerId); 1, the area
// scope (AreaId, MasterClient); 2, hit points (i32). Writes down everything it is handed.
class Recorder final : public ReplicationWireReader {
 public:
  // Kept in call order, which is the order the cases expect.
  std::vector<std::string> events;

  void OnEntityMessage(RelayMessageCode code, const EntityMessageHead& head) override {
    events.push_back("entities " + std::to_string(multiplayer::ToByte(code)) + " scope " +
                     Id(head.scope) + " count " + std::to_string(head.count));
  }
  void OnMetadata(const multiplayer::MetadataComponent& m) override {
    events.push_back("meta " + Id(m.Id()) + " archetype " + std::to_string(m.Archetype().Value()) +
                     " owner " + std::to_string(m.Owner().Value()));
  }
  bool ReadValue(multiplayer::NetworkedComponentId component, multiplayer::NetworkId id,
                 ValueForm form, platform::io::ByteReader& r) override {
    // A snapshot has no mask byte, so all bits are set to read all the fields. A delta's mask is
    // consumed here, before its fields.
    const std::uint8_t mask = form == ValueForm::Snapshot ? 0xFF : r.ReadU8();
    std::string e = (form == ValueForm::Snapshot ? "snapshot " : "delta ") + Id(id);
    switch (component.Value()) {
      case 0:
        if (mask & 1) e += " player " + std::to_string(r.ReadU16());
        break;
      case 1:
        // Fields are read from the lowest bit up. Mask 03 with 0900 0200 gives area 9 and master
        // 2; mask 02 with 0300 skips the area and gives master 3.
        if (mask & 1) e += " area " + std::to_string(r.ReadU16());
        if (mask & 2) e += " master " + std::to_string(r.ReadU16());
        break;
      case 2:
        if (mask & 1) e += " hp " + std::to_string(r.ReadI32());
        break;
      default:
        // Leaves before the push, so a refused component adds no event.
        return false;
    }
    // Pushed after the last field is read. If a read throws midway, the half-read record leaves no
    // event, which is why the cut delta case expects its first record alone.
    events.push_back(e);
    return true;
  }
  void OnDeleted(multiplayer::NetworkId id) override { events.push_back("deleted " + Id(id)); }
  void OnOwnerChanged(multiplayer::PlayerId owner, multiplayer::NetworkId id) override {
    events.push_back("owner " + std::to_string(owner.Value()) + " " + Id(id));
  }
};

// One message and what walking it must give. The events list what was handed over before the walk
// stopped, so a Malformed or UnknownComponent case can still expect some.
struct Case {
  const char* name;
  const char* bytes;
  WalkResult result;
  std::vector<std::string> events;
};

// Written from the messages' layouts: code, then NetworkIds as u16 creator and i32 sequence,
// counts as i32, metadata records as id, archetype u8 and owner u16, all little-endian.
const Case kCases[] = {
    {"an area-scope delta, MasterClient changed to 3",
     "FA 01  0000 07000000  02 0300",
     WalkResult::Complete,
     {"delta 0:7 master 3"}},
    {"a delta of code and component only", "FA 02", WalkResult::Complete, {}},
    {"a delta with 5 bytes after its record",
     "FA 02  0100 05000000  01 2A000000  0100 060000",
     WalkResult::Complete,
     {"delta 1:5 hp 42"}},
    {"a delta of two records, the second with an empty mask",
     "FA 01  0200 01000000  03 0900 0200  0200 02000000  00",
     WalkResult::Complete,
     {"delta 2:1 area 9 master 2", "delta 2:2"}},
    {"the server's delete", "F7 0100 05000000", WalkResult::Complete, {"deleted 1:5"}},
    {"a client's delete with bytes after the id",
     "F7 0300 09000000 FFFF",
     WalkResult::Complete,
     {"deleted 3:9"}},
    {"an ownership change of three entities",
     "F6 0200  0100 05000000  0100 06000000  0300 01000000",
     WalkResult::Complete,
     {"owner 2 1:5", "owner 2 1:6", "owner 2 3:1"}},
    {"an ownership change of none", "F6 0200", WalkResult::Complete, {}},
    {"a global creation of one entity with hit points",
     "F8 0000 00000000  01000000  0300 0A000000 04 0300  02 01000000 0300 0A000000 2A000000",
     WalkResult::Complete,
     {"entities 248 scope 0:0 count 1", "meta 3:10 archetype 4 owner 3", "snapshot 3:10 hp 42"}},
    {"an area snapshot led by its scope entity",
     "F9 0000 01000000  02000000  0000 01000000 00 0000  0100 02000000 05 0100"
     "  01 01000000 0000 01000000 0700 0100"
     "  02 02000000 0000 01000000 64000000 0100 02000000 0A000000",
     WalkResult::Complete,
     {"entities 249 scope 0:1 count 2", "meta 0:1 archetype 0 owner 0",
      "meta 1:2 archetype 5 owner 1", "snapshot 0:1 area 7 master 1", "snapshot 0:1 hp 100",
      "snapshot 1:2 hp 10"}},
    {"a player snapshot of no entities",
     "F9 0000 02000000  00000000",
     WalkResult::Complete,
     {"entities 249 scope 0:2 count 0"}},
    {"a section of an unknown component ends the walk",
     "F8 0000 00000000  01000000  0300 0B000000 04 0300  02 01000000 0300 0B000000 01000000"
     "  09 01000000 0300 0B000000 FF",
     WalkResult::UnknownComponent,
     {"entities 248 scope 0:0 count 1", "meta 3:11 archetype 4 owner 3", "snapshot 3:11 hp 1"}},
    {"a delta of an unknown component",
     "FA 09  0100 05000000 01 FF",
     WalkResult::UnknownComponent,
     {}},
    {"more metadata records counted than sent",
     "F8 0000 00000000  02000000  0300 0A000000 04 0300",
     WalkResult::Malformed,
     {}},
    {"a negative count",
     "F8 0000 00000000  FFFFFFFF  0300 0A000000 04 0300",
     WalkResult::Malformed,
     {}},
    {"a count as large as an i32 holds",
     "F9 0000 00000000  FFFFFF7F  0300 0A000000 04 0300",
     WalkResult::Malformed,
     {}},
    {"more section records counted than sent",
     "F8 0000 00000000  01000000  0300 0A000000 04 0300  02 02000000 0300 0A000000 2A000000",
     WalkResult::Malformed,
     {"entities 248 scope 0:0 count 1", "meta 3:10 archetype 4 owner 3"}},
    {"a section that ends inside its count",
     "F8 0000 00000000  01000000  0300 0A000000 04 0300  02 0100",
     WalkResult::Malformed,
     {"entities 248 scope 0:0 count 1", "meta 3:10 archetype 4 owner 3"}},
    {"a head cut inside the count", "F8 0000 00000000 0100", WalkResult::Malformed, {}},
    {"a delta whose second value ends inside a field",
     "FA 02  0100 05000000 01 2A000000  0100 06000000 01 2A00",
     WalkResult::Malformed,
     {"delta 1:5 hp 42"}},
    {"a delete cut inside its id", "F7 0100 0500", WalkResult::Malformed, {}},
    {"a delta without its component", "FA", WalkResult::Malformed, {}},
    {"an ownership change without its owner", "F6 02", WalkResult::Malformed, {}},
    {"nothing", "", WalkResult::NotReplication, {}},
    {"a server RPC event", "F5 0100 05000000", WalkResult::NotReplication, {}},
    {"another player's area notice", "FB 0100 01", WalkResult::NotReplication, {}},
    {"the handshake", "FF 1000", WalkResult::NotReplication, {}},
};

TEST(ReplicationWire, WalksEachMessageAsItsLayoutSays) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh Recorder for each case keeps one case's events out of the next.
    Recorder recorder;
    // Both sides go through ToString so that a failure shows names instead of numbers. EXPECT_EQ
    // compares const char* by address, so a literal in place of either call would not be a valid
    // expectation.
    EXPECT_EQ(ToString(WalkReplicationMessage(Hex(c.bytes), recorder)), ToString(c.result));
    EXPECT_EQ(recorder.events, c.events);
  }
}

// The head must be readable before the rest of a large message has arrived, so its count may be
// far above the records present.
TEST(ReplicationWire, ReadsAnEntityHeadFromTheFirstFragmentAlone) {
  // An area snapshot of 300 entities, cut after the first metadata record as a fragment's
  // head is.
  const auto fragment = Hex("F9 0700 2A000000  2C010000  0700 2A000000 00 0700");
  // Skips the code byte, since the head reader expects to start right after it.
  platform::io::ByteReader r(std::span<const std::uint8_t>(fragment).subspan(1));
  const auto head = ReadEntityMessageHead(r);
  EXPECT_EQ(head.scope, multiplayer::NetworkId(multiplayer::PlayerId(7), 42));
  // 2C010000 is little-endian 0x12C, or 300, although a single record follows; the full walk would
  // refuse this count.
  EXPECT_EQ(head.count, 300);
  // Reading a record straight after the head shows that the head took exactly its 10 bytes, 6 for
  // the scope and 4 for the count. The 9-byte record then ends the fragment.
  EXPECT_EQ(multiplayer::MetadataComponent::Read(r).Id(), head.scope);
  EXPECT_TRUE(r.AtEnd());
}

TEST(ReplicationWire, NamesTheCodeOfAnyMessage) {
  EXPECT_EQ(CodeOf(Hex("")), std::nullopt);
  EXPECT_EQ(CodeOf(Hex("FA")), RelayMessageCode::EcsDelta);
  EXPECT_EQ(CodeOf(Hex("FF 1000")), RelayMessageCode::HandshakeConnected);
  // An int counter is needed: a one-byte counter would wrap from 255 to 0 and the loop would not
  // end. Values without an enumerator are tried too, so the range 246 to 250 is pinned at both
  // ends.
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(IsReplicationCode(static_cast<RelayMessageCode>(code)), code >= 246 && code <= 250)
        << code;
  }
}

}  // namespace
}  // namespace relay_test
