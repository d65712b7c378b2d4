/*
 * Converts a vector to and from three consecutive floats, using the same order both ways.
 */
#include "multiplayer/Vector3.h"

namespace multiplayer {

void Vector3::Write(platform::io::ByteWriter& writer) const {
  writer.WriteF32(x);
  writer.WriteF32(y);
  writer.WriteF32(z);
}

Vector3 Vector3::Read(platform::io::ByteReader& reader) {
  // Checked before the first read, so short input consumes nothing and Deserialize never reaches
  // its assignment.
  if (reader.Remaining() < kWireSize) {
    throw platform::io::ReadError("a vector needs 12 bytes");
  }
  Vector3 v;
  v.x = reader.ReadF32();
  v.y = reader.ReadF32();
  v.z = reader.ReadF32();
  return v;
}

void Deserialize(Vector3& value, platform::io::ByteReader& reader) {
  value = Vector3::Read(reader);
}

}  // namespace multiplayer
